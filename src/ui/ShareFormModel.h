// The share screen's model: the sharing switch and the list of shared files and
// folders, with check boxes, adding and removing. The session reads and
// changes the share list in the background; each answer replaces the list.
#pragma once

#include "MyItemModel.h"

#include "session/SessionTypes.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <vector>

class TransferSession;

class ShareFormModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shareEnabled READ shareEnabled WRITE setShareEnabled NOTIFY shareEnabledChanged)
    Q_PROPERTY(MyItemModel *model READ model CONSTANT)
    Q_PROPERTY(int selectionCount READ selectionCount NOTIFY selectionCountChanged)
public:
    explicit ShareFormModel(QObject *parent = nullptr, TransferSession *session = nullptr);

    bool shareEnabled() const { return m_shareEnabled; }
    // Peers see the change on their next request: the server reads the store every time.
    void setShareEnabled(bool enabled);
    MyItemModel *model() const { return m_model; }
    int selectionCount() const { return m_selectionCount; }

    Q_INVOKABLE int filesCount() const { return int(m_files.size()); }
    // An entry's size for a row: "1.2 MB", "12 files · 1.2 MB" for a folder;
    // empty while unknown.
    static QString sizeText(const ShareFile &file);

signals:
    void shareEnabledChanged();
    void selectionCountChanged();
    // The list (and the switch) as the session answered it last.
    void listChanged();

public slots:
    // Each local file or folder once: a path already shared is skipped. URLs
    // that name no local path are ignored.
    void addFiles(QList<QUrl> urls);
    void check(int index, bool checked);
    void checkAll(bool checked);
    // Asks first; on Yes removes the checked entries from the store and the list.
    void removeChecked();

private:
    QVariantMap row(int r) const;
    // The list as the session answered it; adding and removing forget the checks.
    void apply(const Shares &shares, bool forgetChecks = false);
    void applyEnabled(bool enabled);
    void setSelectionCount(int count);
    void removeSelected();

    QPointer<TransferSession> m_session;
    bool m_shareEnabled = false;
    int m_switching = 0; // changes of the switch not answered yet
    MyItemModel *m_model = nullptr;
    std::vector<ShareFile> m_files;
    std::vector<bool> m_present; // per file: still on the disk when the list was read
    QSet<QString> m_selection;
    int m_selectionCount = 0;
};
