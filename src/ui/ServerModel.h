// The device's own services behind the screens' "server" object: it shows and
// saves the identity, and turns what the session tells (offers, failures,
// answers of other devices) into prompts, notices and toasts, and the user's
// answers into session calls.
#pragma once

#include "InputCallbackModel.h"

#include "session/TransferSession.h"

#include <QObject>
#include <QUrl>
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
    // Where a folder dialog for received files opens: the last folder used,
    // else the download folder (a file URL).
    Q_PROPERTY(QUrl saveFolderUrl READ saveFolderUrl NOTIFY preferencesChanged)
    // Closing the window leaves the program running; it starts at login.
    Q_PROPERTY(bool keepInBackground READ keepInBackground WRITE setKeepInBackground NOTIFY preferencesChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY preferencesChanged)
    // The desktop shows the program's status icon: only then can the program
    // keep running without its window and still be found.
    Q_PROPERTY(bool statusIcon READ statusIcon NOTIFY statusIconChanged)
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
    // What an offer holds: its first names ("a.txt, b.txt and 3 more"), the
    // same after its size ("16.8 MB in all: …"), and what is known of its
    // sender's key.
    static QString offerNames(const Offer &offer);
    static QString offerContents(const Offer &offer);
    static QString offerTrust(const Offer &offer);

    QString uid() const { return m_uid; }
    QString name() const { return m_name; }
    int port() const { return m_port; }
    QString passcode() const { return m_passcode; }
    QString ip() const { return m_ip; }
    int defaultPort() const { return kDefaultPort; }
    QString fingerprint() const { return m_fingerprint; }
    QUrl saveFolderUrl() const;
    bool keepInBackground() const;
    bool startAtLogin() const;
    // Stored at once; a failure is shown, and the property reads what was kept.
    void setKeepInBackground(bool on);
    void setStartAtLogin(bool on);
    bool statusIcon() const { return m_statusIcon; }
    void setStatusIcon(bool shown);
    // The window's close button: the window hides while the program keeps
    // running in the background (hideWindowRequested); otherwise the program
    // quits (quitRequested), after asking while files move.
    Q_INVOKABLE void closeWindow();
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
    void preferencesChanged();
    void statusIconChanged();
    void hideWindowRequested();
    void quitRequested();

public slots:
    void reloadInfo();
    void start();
    void stop();
    bool saveMe(QString name, int port, QString passcode);

private:
    void onOffer(const Offer &offer);
    void showIdentity(const DeviceIdentity &me);
    void accept(const std::string &offerId, const QString &folder);
    // Trusts the device with its offers taken into folder unasked.
    void alwaysAccept(const std::string &uid, const QString &folder);
    // The next offer's folder is folder.
    void rememberFolder(const QString &folder);
    void changePreferences(std::function<void(Preferences &)> change);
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
    bool m_statusIcon = false;
};
