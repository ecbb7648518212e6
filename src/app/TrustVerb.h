// "lanferry trust": lists the devices met and the keys pinned for them,
// marks one trusted (its offers may land in a folder without asking) or no
// longer trusted, and forgets one so that the next key it shows is taken.
#pragma once

#include "Verb.h"

class TrustVerb : public Verb {
public:
    // The data folder to itself: a running instance keeps the list in memory
    // and would write a forgotten device back.
    bool startsServices() const override { return true; }
    QString synopsis() const override
    {
        return QStringLiteral("list | add NAME [--auto-accept DIR] | remove NAME | forget NAME");
    }
    QString description() const override;
    void describe(QCommandLineParser &parser) override;
    bool take(const QCommandLineParser &parser, QString *error) override;
    int run() override;

private:
    QString m_action;
    QString m_device;
    QString m_autoAccept;
};
