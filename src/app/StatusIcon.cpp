/*
 * Puts the program's icon in the desktop's status area, with a menu to show the window, pause or
 * resume every transfer, and quit. The constructor builds the menu and the tray icon, then ties
 * the session's busyChanged and pausedAllChanged signals to update(). update() reads the engine's
 * busy state and the paused flag afresh each time and sets the picture, tooltip and pause entry
 * from them. The busy picture is drawn once, from the idle one, by withBadge.
 */
#include "StatusIcon.h"

#include "session/TransferSession.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace {

// The program's icon with a round badge at its lower right: files are moving.
QIcon withBadge(const QIcon &base)
{
    // Each listed size is drawn separately into one icon, so the icon can serve the size nearest
    // to each request; a size the base icon cannot render is left out.
    QIcon badged;
    for (const int size : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap = base.pixmap(size, size);
        if (pixmap.isNull())
            continue;
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal d = size * 0.55;
        const QRectF badge(size - d, size - d, d, d);
        painter.setPen(QPen(Qt::white, qMax(1.0, size / 16.0)));
        painter.setBrush(QColor(0x00, 0x7A, 0x3D)); // dark green: white reads on it
        painter.drawEllipse(badge.adjusted(0.5, 0.5, -0.5, -0.5));
        // Two arrows, up and down: a transfer.
        QPainterPath arrows;
        const QPointF c = badge.center();
        // The badge takes 55% of the side (17.6 pixels at 32), and a scales the arrows with it:
        // each shaft is 2.2a long with head strokes 0.7a to each side, the left one pointing up
        // and the right one down.
        const qreal a = d * 0.22;
        arrows.moveTo(c.x() - a, c.y() + a * 1.1);
        arrows.lineTo(c.x() - a, c.y() - a * 1.1);
        arrows.moveTo(c.x() - a * 1.7, c.y() - a * 0.4);
        arrows.lineTo(c.x() - a, c.y() - a * 1.1);
        arrows.lineTo(c.x() - a * 0.3, c.y() - a * 0.4);
        arrows.moveTo(c.x() + a, c.y() - a * 1.1);
        arrows.lineTo(c.x() + a, c.y() + a * 1.1);
        arrows.moveTo(c.x() + a * 0.3, c.y() + a * 0.4);
        arrows.lineTo(c.x() + a, c.y() + a * 1.1);
        arrows.lineTo(c.x() + a * 1.7, c.y() + a * 0.4);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(Qt::white, qMax(1.0, size / 20.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(arrows);
        painter.end();
        badged.addPixmap(pixmap);
    }
    return badged;
}

} // namespace

// m_busyIcon is made from m_idleIcon in the initializer list, which relies on m_idleIcon being
// declared before it in the class.
StatusIcon::StatusIcon(TransferSession &session, std::function<void()> show, std::function<void()> quit,
                       QObject *parent)
    : QObject(parent), m_session(session), m_menu(std::make_unique<QMenu>()),
      m_idleIcon(QStringLiteral(":/res/app-icon.svg")), m_busyIcon(withBadge(m_idleIcon))
{
    QAction *showAction = m_menu->addAction(tr("Show Lanferry"));
    showAction->setObjectName(QStringLiteral("statusIcon.show"));
    connect(showAction, &QAction::triggered, this, show);
    m_pause = m_menu->addAction(QString());
    m_pause->setObjectName(QStringLiteral("statusIcon.pause"));
    connect(m_pause, &QAction::triggered, this, [this] {
        if (m_session.pausedAll())
            m_session.resumeAll();
        else
            m_session.pauseAll();
        // update() also runs on pausedAllChanged; calling it here changes the entry's text at
        // once.
        update();
    });
    m_menu->addSeparator();
    QAction *quitAction = m_menu->addAction(tr("Quit"));
    quitAction->setObjectName(QStringLiteral("statusIcon.quit"));
    connect(quitAction, &QAction::triggered, this, quit);

    m_tray = new QSystemTrayIcon(this);
    m_tray->setContextMenu(m_menu.get());
    connect(m_tray, &QSystemTrayIcon::activated, this, [show](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            show();
    });
    connect(&m_session, &TransferSession::busyChanged, this, &StatusIcon::update);
    connect(&m_session, &TransferSession::pausedAllChanged, this, &StatusIcon::update);
    // update() uses m_tray and m_pause, so it and the signal connections come only after both
    // exist.
    update();
}

StatusIcon::~StatusIcon() = default;

bool StatusIcon::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusIcon::show()
{
    m_tray->show();
}

QIcon StatusIcon::icon() const
{
    return m_tray->icon();
}

void StatusIcon::update()
{
    m_busy = m_session.engine().busy();
    m_tray->setIcon(m_busy ? m_busyIcon : m_idleIcon);
    m_tray->setToolTip(m_busy ? tr("Lanferry: files are moving") : tr("Lanferry"));
    const bool paused = m_session.pausedAll();
    m_pause->setText(paused ? tr("Resume all") : tr("Pause all"));
    // The entry is greyed out only when nothing moves and nothing is paused.
    m_pause->setEnabled(paused || m_busy);
}
