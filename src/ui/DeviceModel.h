// The model behind the screen of one other device: its name, address and icon,
// the checkable list of files it shares with their thumbnails, downloading the
// checked entries into a chosen folder, and sending it files.
#pragma once

#include "InputCallbackModel.h"
#include "MyItemModel.h"

#include "session/TransferSession.h"
#include "store/ShareFile.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

class DeviceModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString subName READ subName WRITE setSubName NOTIFY subNameChanged)
    Q_PROPERTY(QString iconSrc READ iconSrc WRITE setIconSrc NOTIFY iconSrcChanged)
    Q_PROPERTY(MyItemModel *model READ model CONSTANT)
    Q_PROPERTY(int selectCount READ selectCount NOTIFY selectCountChanged)
    // What the checked entries add up to ("3 selected · 16.8 MB"); empty with none checked.
    Q_PROPERTY(QString selectionText READ selectionText NOTIFY selectCountChanged)
public:
    // On the application's session, or on session when given. Answers still
    // on their way when the model goes are dropped.
    explicit DeviceModel(QObject *parent = nullptr, TransferSession *session = nullptr);
    ~DeviceModel() override;

    bool isLoading() const { return m_isLoading; }
    void setIsLoading(bool v);
    QString name() const { return m_name; }
    void setName(const QString &v);
    QString subName() const { return m_subName; }
    void setSubName(const QString &v);
    QString iconSrc() const { return m_iconSrc; }
    void setIconSrc(const QString &v);
    MyItemModel *model() const { return m_model; }
    int selectCount() const { return m_selectCount; }
    QString selectionText() const;

    Q_INVOKABLE int itemsCount() const { return int(m_rows.size()); }

signals:
    // The screen asks for a save folder and calls back with its URL (an empty
    // list when cancelled).
    void selectSaveRoot(InputCallbackModel::Callback cb);
    void isLoadingChanged();
    void nameChanged();
    void subNameChanged();
    void iconSrcChanged();
    void selectCountChanged();

public slots:
    // The device as the devices model found it, with its real password.
    void open(Device item);
    void check(int index, bool checked);
    void checkAll(bool checked);
    void download();
    void sendFiles(QList<QUrl> urls);

private:
    struct Row {
        ShareFile file;
        bool checked = false;
    };

    QVariantMap row(int r) const;
    void setSelectCount(int count);
    void downloadInner();
    void onFiles(const SessionResult &answer, const std::vector<ShareFile> &entries);
    void onDownload(const SessionResult &answer);

    QPointer<TransferSession> m_session;
    Device m_peer;
    // Answers to an earlier open() are dropped once the screen opens another device.
    int m_generation = 0;
    int m_pending = 0;
    bool m_isLoading = false;
    QString m_name;
    QString m_subName;
    QString m_iconSrc;
    std::vector<Row> m_rows;
    MyItemModel *m_model = nullptr;
    int m_selectCount = 0;
};
