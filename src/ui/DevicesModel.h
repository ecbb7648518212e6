// The devices screen's model: the devices that discovery knows followed by an
// "add" tile, and connecting to a device by address, opening one to browse its
// shares, and sending it files, through the session.
#pragma once

#include "InputCallbackModel.h"
#include "MyItemModel.h"

#include "core/DeviceIdentity.h"
#include "session/TransferSession.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

class DevicesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(bool serverSettingPresent READ serverSettingPresent WRITE setServerSettingPresent NOTIFY
                   serverSettingPresentChanged)
    Q_PROPERTY(bool connectPresent READ connectPresent WRITE setConnectPresent NOTIFY connectPresentChanged)
public:
    using OnOk = std::function<void(const DeviceIdentity &)>;
    using OnFail = std::function<void()>;

    // On the application's session, or on session when given. Answers to
    // requests still under way when the model goes are dropped.
    explicit DevicesModel(QObject *parent = nullptr, TransferSession *session = nullptr);
    ~DevicesModel() override;

    // The application-wide object; null without an application object.
    static DevicesModel *instance();

    Q_INVOKABLE QAbstractItemModel *itemModel();

    bool isLoading() const { return m_isLoading; }
    void setIsLoading(bool v);
    bool serverSettingPresent() const { return m_serverSettingPresent; }
    void setServerSettingPresent(bool v);
    bool connectPresent() const { return m_connectPresent; }
    void setConnectPresent(bool v);

signals:
    // The screen asks for the password of the device called deviceName (empty
    // when its name is not known) and hands it back as a one-element list
    // (nothing, or an empty list, when the user gives up); afterWrong: the
    // password given before was refused.
    void pwdRequest(InputCallbackModel::Callback cb, const QString &deviceName = QString(), bool afterWrong = false);
    void isLoadingChanged();
    void serverSettingPresentChanged();
    void connectPresentChanged();

public slots:
    void connectDevice(QString ip, int port, QString passcode);
    void sendFiles(QString ip, int port, QString passcode, QList<QUrl> furls);
    void gotoDevice(int idx);
    void getHelp();

private slots:
    void reloadDevices();

private:
    QVariantMap row(int r) const;
    // Asks the device for its identity with the passcode; a wrong one leads to
    // onFail when given, else to the password prompt (promptPassword) or the
    // invalid-password message, and round again with what the user types.
    void connectDeviceTodo(bool promptPassword, const QString &ip, int port, const QString &passcode, OnOk onOk,
                           OnFail onFail);
    // The name of the device listed at ip and port; empty when none is.
    QString nameAt(const QString &ip, int port) const;
    void onIdentity(bool promptPassword, const QString &ip, int port, const SessionResult &answer,
                    const DeviceIdentity &info, const OnOk &onOk, const OnFail &onFail,
                    const std::function<void()> &retry);
    // Says that a device showed another key than the one it showed before;
    // "Trust the new key" forgets the old one and runs retry.
    void askToTrustNewKey(const SessionResult &why, const std::function<void()> &retry);
    InputCallbackModel::Callback retryWithPassword(const QString &ip, int port, const OnOk &onOk, const OnFail &onFail);
    void sendFilesInner(QString ip, int port, DeviceIdentity info, QList<QUrl> furls);
    // Counts the jobs in flight; isLoading is true while there is one.
    void beginLoading();
    void endLoading();

    QPointer<TransferSession> m_session;
    MyItemModel *m_model = nullptr;
    std::vector<Device> m_devices;
    bool m_isLoading = false;
    int m_pending = 0;
    bool m_serverSettingPresent = false;
    bool m_connectPresent = false;
};
