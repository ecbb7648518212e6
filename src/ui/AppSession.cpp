#include "AppSession.h"

#include "AppSingleton.h"

#include "session/TransferSession.h"

namespace {

// Holds the session for AppSingleton, which needs a release() first thing in
// the destructor, before the session's services stop.
class SessionHolder : public QObject {
public:
    explicit SessionHolder(QObject *parent) : QObject(parent), session(new TransferSession(this)) {}
    ~SessionHolder() override { AppSingleton<SessionHolder>::release(this); }
    TransferSession *session;
};

} // namespace

void endAppSession()
{
    SessionHolder *holder = nullptr;
    AppSingleton<SessionHolder>::withExisting([&](SessionHolder *h) { holder = h; });
    delete holder;
}

TransferSession *appSession()
{
    SessionHolder *holder = AppSingleton<SessionHolder>::instance();
    return holder ? holder->session : nullptr;
}
