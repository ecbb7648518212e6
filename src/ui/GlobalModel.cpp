/*
 * Serves the screens' shared actions: it picks an icon resource by device type, forwards
 * navigation requests as the nav signal, and opens or reveals local paths. Both open() and
 * showInFolder() go through lookAt(), which checks the path off the UI thread and posts the answer
 * back through the application object. showFound() then asks the file manager over D-Bus, and
 * falls back to opening the containing folder. The one object is reached through
 * AppSingleton<GlobalModel>.
 */
#include "GlobalModel.h"

#include "AppSingleton.h"
#include "MessageBoxContext.h"

#include "core/DeviceIdentity.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

GlobalModel::GlobalModel(QObject *parent) : QObject(parent)
{
}

GlobalModel::~GlobalModel()
{
    AppSingleton<GlobalModel>::release(this);
}

GlobalModel *GlobalModel::instance()
{
    return AppSingleton<GlobalModel>::instance();
}

QString GlobalModel::deviceIcon(QString type)
{
    if (type == QLatin1String("mac"))
        return QStringLiteral("qrc:/res/mac-device.png");
    if (type == QLatin1String("android"))
        return QStringLiteral("qrc:/res/android-device.png");
    if (type == QLatin1String("ios"))
        return QStringLiteral("qrc:/res/iphone-device.png");
    return QStringLiteral("qrc:/res/win-device.png");
}

QString GlobalModel::serverIcon()
{
    // platformType() yields a std::string that goes through the same case-sensitive matching as
    // deviceIcon, so a platform other than mac, android or ios gets the Windows icon.
    return deviceIcon(QString::fromStdString(platformType()));
}

void GlobalModel::navTo(QString qml, QVariantMap props)
{
    emit nav(qml, props);
}

void GlobalModel::navTo(QString qml)
{
    emit nav(qml, QVariantMap());
}

void GlobalModel::lookAt(const QString &path, std::function<void(bool, const QString &)> then)
{
    // The QPointer becomes null if this object is destroyed before the pool task answers, and the
    // queued lambda then drops the answer instead of calling then.
    QPointer<GlobalModel> self(this);
    QThreadPool::globalInstance()->start([self, path, then] {
        const QFileInfo info(path);
        // An empty path counts as missing without touching the file system; showInFolder passes an
        // empty path for a non-local URL, which therefore ends in the warning box.
        const bool exists = !path.isEmpty() && info.exists();
        const QString absolute = exists ? info.absoluteFilePath() : QString();
        // Through the application object, which outlives this one.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, then, exists, absolute] {
                if (self)
                    then(exists, absolute);
            },
            Qt::QueuedConnection);
    });
}

void GlobalModel::open(QString path)
{
    // The callback captures nothing from this object and reaches the message-box context through
    // its instance(), which the show helpers accept even when null.
    lookAt(path, [](bool exists, const QString &absolute) {
        if (!exists) {
            showWarningBox(MessageBoxContext::instance(), QString(), tr("IDS_FILE_NOT_EXISTS"));
            return;
        }
        // The path goes over as a URL, never through a shell, so no name can be
        // taken as a command.
        QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
    });
}

void GlobalModel::openUrl(QUrl url)
{
    open(url.isLocalFile() ? url.toLocalFile() : url.toString());
}

void GlobalModel::showInFolder(QUrl url)
{
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    // Capturing this is bounded by lookAt, which runs the callback only while this object still
    // exists.
    lookAt(path, [this](bool exists, const QString &absolute) {
        if (!exists) {
            showWarningBox(MessageBoxContext::instance(), QString(), tr("IDS_FILE_NOT_EXISTS"));
            return;
        }
        showFound(absolute);
    });
}

void GlobalModel::showFound(const QString &absolute)
{
    // The folder is the file's parent: for /home/u/a.txt it is /home/u.
    const QString folder = QFileInfo(absolute).path();
    // An unset name means the session bus; a named connection that was never opened reports not
    // connected and leads to the plain folder open below.
    const QDBusConnection bus =
        m_fileManagerBus.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(m_fileManagerBus);
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, and the id is sent empty.
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // Asked without waiting: a file manager that is slow to start must not hold up the screens.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // Runs on this object's thread when the reply arrives; an error, such as no file manager
    // owning that name, falls back to open(folder), which checks the folder again on the pool.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, folder](QDBusPendingCallWatcher *w) {
        // The watcher is parented to this object and deleted once answered, so repeated calls do
        // not leave watchers behind.
        w->deleteLater();
        if (w->isError())
            open(folder);
    });
}
