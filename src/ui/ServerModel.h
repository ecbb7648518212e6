// The device's own services behind the screens' "server" object: it shows and
// saves the identity, and turns what the session tells (offers, failures,
// answers of other devices) into prompts, notices and toasts, and the user's
// answers into session calls.
#pragma once

#include "InputCallbackModel.h"

#include "session/TransferSession.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <string>

class DesktopNotifier;

class ServerModel : public QObject {
    Q_OBJECT
public:
    Q_PROPERTY(QString uid READ uid WRITE setUid NOTIFY uidChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString passcode READ passcode WRITE setPasscode NOTIFY passcodeChanged)
    Q_PROPERTY(QString ip READ ip WRITE setIp NOTIFY ipChanged)
    Q_PROPERTY(int defaultPort READ defaultPort CONSTANT)
    // This device's key fingerprint in groups of four hex digits, for people to compare.
    Q_PROPERTY(QString fingerprint READ fingerprint NOTIFY fingerprintChanged)
public:
    // On the application's session, or on session when given.
    explicit ServerModel(QObject *parent = nullptr, TransferSession *session = nullptr);
    ~ServerModel() override;

    // The application-wide object; null without an application object.
    static ServerModel *instance();

    // Offers are also shown as desktop notifications through notifier (not
    // owned); whichever of the prompt and the notification is answered first
    // decides, and the other closes.
    void setNotifier(DesktopNotifier *notifier);

    TransferSession *session() const { return m_session; }

    QString uid() const { return m_uid; }
    QString name() const { return m_name; }
    int port() const { return m_port; }
    QString passcode() const { return m_passcode; }
    QString ip() const { return m_ip; }
    int defaultPort() const { return kDefaultPort; }
    QString fingerprint() const { return m_fingerprint; }
    void setUid(const QString &v);
    void setName(const QString &v);
    void setPort(int v);
    void setPasscode(const QString &v);
    void setIp(const QString &v);

signals:
    void devicesChanged();
    // The screen asks the user for a save folder and calls back with its URL
    // (an empty list when cancelled).
    void selectSaveRoot(InputCallbackModel::Callback cb);
    void nameChanged();
    void portChanged();
    void passcodeChanged();
    void uidChanged();
    void ipChanged();
    void fingerprintChanged();

public slots:
    void reloadInfo();
    void start();
    void stop();
    bool saveMe(QString name, int port, QString passcode);

private:
    void onOffer(const Offer &offer);
    void showIdentity(const DeviceIdentity &me);
    void accept(const std::string &offerId, const QString &folder);
    // Marks the device trusted; a failure is shown, success too unless quietly.
    void trust(const std::string &uid, bool quietly);

    QPointer<TransferSession> m_session;
    QPointer<DesktopNotifier> m_notifier;
    // The notification of each offer still shown, by offer id.
    std::map<std::string, quint64> m_notifications;
    QString m_uid;
    QString m_name;
    int m_port = 0;
    QString m_passcode;
    QString m_ip;
    QString m_fingerprint;
};
