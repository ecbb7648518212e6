// The settings' list of trusted devices: each with its name, key fingerprint,
// since when it is trusted and the folder its offers land in without asking.
// Rows are QVariantMaps under the role "d"; reads and changes go through the
// session, whose answers refill the list.
#pragma once

#include "session/TransferSession.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QVariantMap>

#include <vector>

class TrustedDevicesModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    // On the application's session, or on session when given.
    explicit TrustedDevicesModel(QObject *parent = nullptr, TransferSession *session = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(m_rows.size()); }

    // Reads the list again.
    Q_INVOKABLE void reload();
    // The device of row is trusted no more (its key stays pinned).
    Q_INVOKABLE void remove(int row);
    // Asks for a folder; the offers of the device of row then land there without asking.
    Q_INVOKABLE void chooseFolder(int row);
    // The offers of the device of row are asked about again.
    Q_INVOKABLE void askEveryTime(int row);

signals:
    void countChanged();

private:
    void setTrust(const std::string &uid, bool trusted, const QString &folder);
    void show(const std::vector<KnownDevice> &devices);

    QPointer<TransferSession> m_session;
    std::vector<KnownDevice> m_rows;
};
