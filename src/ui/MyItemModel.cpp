/*
 * Adapts functions supplied by an owner to Qt's item model. countFn gives the row count, dataFn
 * the cell values and roleNameList the roles. Changes reach views in one of two ways. The *With
 * methods wrap the owner's own container change in Qt's begin/end calls, while the update slots
 * announce a change already made. When an announced change does not match the rows found
 * afterwards, the views get a full reset.
 */
#include "MyItemModel.h"

#include <algorithm>

MyItemModel::MyItemModel(QObject *parent) : QAbstractItemModel(parent)
{
}

void MyItemModel::setRows(RowFn rowFn, const QString &name)
{
    roleNameList = QStringList{name};
    // The wrapper answers only position 0, which is the single name set just above, and it ignores
    // the name argument. An empty rowFn gives invalid values for every row.
    dataFn = [rowFn = std::move(rowFn)](int row, int role, const QString &) -> QVariant {
        if (role != 0 || !rowFn)
            return QVariant();
        return QVariant(rowFn(row));
    };
}

void MyItemModel::insertRowsWith(int pos, int count, const std::function<void()> &change)
{
    // This is counted before change runs, so the check after endInsertRows compares against the
    // count the announcement was based on. With 5 rows, inserting 2 at position 5 is accepted,
    // because pos may equal rows to append, while position 6 turns into a reset.
    const int rows = rowCount();
    if (count < 1 || pos < 0 || pos > rows) {
        resetWith(change);
        return;
    }
    // change must run between begin and end, so that views still read the old rows during begin
    // and the new ones after end.
    beginInsertRows(QModelIndex(), pos, pos + count - 1);
    if (change)
        change();
    endInsertRows();
    // The owner changed something else than it announced: let views start over.
    if (rowCount() != rows + count)
        updateReset();
}

void MyItemModel::removeRowsWith(int pos, int count, const std::function<void()> &change)
{
    const int rows = rowCount();
    // A removal needs its whole range inside the current rows. With 5 rows, pos 3 count 2 is
    // accepted and pos 4 count 2 resets.
    if (count < 1 || pos < 0 || pos + count > rows) {
        resetWith(change);
        return;
    }
    beginRemoveRows(QModelIndex(), pos, pos + count - 1);
    if (change)
        change();
    endRemoveRows();
    if (rowCount() != rows - count)
        updateReset();
}

void MyItemModel::resetWith(const std::function<void()> &change)
{
    beginResetModel();
    if (change)
        change();
    endResetModel();
}

void MyItemModel::update(int pos, int count)
{
    const int rows = rowCount();
    if (rows == 0 || pos < 0 || pos >= rows || count < 1)
        return;
    // The end is clamped to the last row: with 5 rows, update(3, 10) signals rows 3..4. The empty
    // role list tells views that every role may have changed.
    const int last = std::min(pos + count, rows) - 1;
    emit dataChanged(index(pos, 0), index(last, 0), {});
}

void MyItemModel::updateReset()
{
    beginResetModel();
    endResetModel();
}

void MyItemModel::updateRemove(int pos, int count)
{
    if (count < 1)
        return;
    // The rows are already gone: before the removal there were rows + count.
    if (pos < 0 || pos > rowCount()) {
        updateReset();
        return;
    }
    beginRemoveRows(QModelIndex(), pos, pos + count - 1);
    endRemoveRows();
}

void MyItemModel::updateInsert(int pos, int count)
{
    if (count < 1)
        return;
    // Here rowCount already includes the inserted rows, so they must fit inside it. With 7 rows
    // after inserting, updateInsert(5, 2) is accepted and (6, 2) resets.
    if (pos < 0 || pos + count > rowCount()) {
        updateReset();
        return;
    }
    beginInsertRows(QModelIndex(), pos, pos + count - 1);
    endInsertRows();
}

QModelIndex MyItemModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    return createIndex(row, column);
}

QModelIndex MyItemModel::parent(const QModelIndex &) const
{
    return QModelIndex();
}

int MyItemModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows never have rows of their own.
    if (parent.isValid() || !countFn)
        return 0;
    // A negative count from countFn reads as zero rows.
    return std::max(0, countFn());
}

int MyItemModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant MyItemModel::data(const QModelIndex &index, int role) const
{
    if (!dataFn || !index.isValid() || index.model() != this || index.column() != 0)
        return QVariant();
    const int row = index.row();
    // The role id becomes a position in roleNameList: FirstRole maps to 0 and FirstRole + 1 to 1.
    // A role below FirstRole, such as Qt::DisplayRole, gives a negative position and an invalid
    // value.
    const int position = role - FirstRole;
    // The row is checked against countFn again in case the index was made before the owner shrank
    // its container.
    if (row >= rowCount() || position < 0 || position >= roleNameList.size())
        return QVariant();
    return dataFn(row, position, roleNameList.at(position));
}

QHash<int, QByteArray> MyItemModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < roleNameList.size(); ++i)
        names.insert(FirstRole + i, roleNameList.at(i).toUtf8());
    return names;
}
