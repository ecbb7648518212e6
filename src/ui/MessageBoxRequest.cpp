/*
 * Builds a plain request from a message box's map and replays button presses on it. fromMap reads
 * the keys into fields and zips three parallel lists into buttons. press and pressLabel both go
 * through pressFirst, which stops at the first matching button and hands its callback to the
 * context.
 */
#include "MessageBoxRequest.h"

#include <QVariantList>

MessageBoxRequest MessageBoxRequest::fromMap(const QVariantMap &e)
{
    MessageBoxRequest r;
    r.title = e.value("title").toString();
    r.msg = e.value("msg").toString();
    r.icon = e.value("icon").toInt();
    // Only "buttons" sets how many buttons are made. QVariantList::value returns a default value
    // for an index past the end, so a shorter names or cbs list leaves later buttons with an empty
    // label or callback: two roles with one name give the second button an empty label.
    const QVariantList roles = e.value("buttons").toList();
    const QVariantList names = e.value("buttonNames").toList();
    const QVariantList cbs = e.value("cbs").toList();
    for (int i = 0; i < roles.size(); ++i) {
        Button b;
        b.role = roles[i].toInt();
        b.label = names.value(i).toString();
        b.cb = cbs.value(i).value<MessageBoxContext::CallBack>();
        r.buttons.append(b);
    }
    r.folder = e.value("folder").toString();
    r.changeFolder = e.value("changeFolder").value<MessageBoxContext::CallBack>();
    return r;
}

QList<int> MessageBoxRequest::roles() const
{
    QList<int> out;
    for (const Button &b : buttons)
        out.append(b.role);
    return out;
}

bool MessageBoxRequest::hasButton(int role) const
{
    return roles().contains(role);
}

bool MessageBoxRequest::press(int role, MessageBoxContext *ctx) const
{
    return pressFirst([role](const Button &b) { return b.role == role; }, ctx);
}

bool MessageBoxRequest::pressLabel(const QString &label, MessageBoxContext *ctx) const
{
    return pressFirst([&label](const Button &b) { return b.label == label; }, ctx);
}

bool MessageBoxRequest::pressFirst(const std::function<bool(const Button &)> &which, MessageBoxContext *ctx) const
{
    for (const Button &b : buttons) {
        if (which(b)) {
            // With a null ctx a match is still reported as true, so a caller can test for a button
            // without firing its callback.
            if (ctx)
                ctx->callBack(b.cb);
            return true;
        }
    }
    return false;
}
