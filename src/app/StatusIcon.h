// The program's icon in the desktop's status area (shown through
// StatusNotifierItem on current desktops), so that the program stays at hand
// while its window is closed: Show, Pause all or Resume all, and Quit. Its
// picture carries a badge while files move.
#pragma once

#include <QIcon>
#include <QObject>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class TransferSession;

class StatusIcon : public QObject {
    Q_OBJECT
public:
    // show brings the window forward; quit ends the program.
    StatusIcon(TransferSession &session, std::function<void()> show, std::function<void()> quit,
               QObject *parent = nullptr);
    ~StatusIcon() override;

    // Whether the desktop has a status area to show it in.
    static bool available();
    // Puts the icon into the status area.
    void show();

    QMenu *menu() const { return m_menu.get(); }
    // The picture shown now; busy() while files move.
    QIcon icon() const;
    bool busy() const { return m_busy; }

private:
    void update();

    TransferSession &m_session;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_tray = nullptr;
    QAction *m_pause = nullptr;
    QIcon m_idleIcon;
    QIcon m_busyIcon;
    bool m_busy = false;
};
