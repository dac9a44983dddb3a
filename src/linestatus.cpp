#include "linestatus.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include "journal.h"
#include "linedb.h"
#include "stationid.h"

LineStatus::LineStatus(QWidget* parent) : QLabel(parent)
{
    setObjectName(QStringLiteral("lineStatus"));
    setContentsMargins(8, 0, 8, 0);
    timer_.setInterval(20000);
    connect(&timer_, &QTimer::timeout, this, &LineStatus::check);
    show_state();
}

void LineStatus::set_address(const QString& where)
{
    where_ = where.trimmed();
    answers_ = false;
    known_ = false;
    ++generation_;
    show_state();
    if (where_.isEmpty()) {
        timer_.stop();
        return;
    }
    if (station_id_.isEmpty()) {
        // The station's id on the line, kept beside the journal (made the first time): the
        // label names it, as the server's administrator sees it in application_name.
        QString error;
        if (!::station_id(Journal::default_path(), &station_id_, &error))
            station_id_.clear();
    }
    show_state();
    timer_.start();
    check();
}

void LineStatus::check()
{
    if (where_.isEmpty() || checking_)
        return;
    checking_ = true;
    const QString where = where_;
    const int generation = generation_;
    QPointer<LineStatus> self(this);
    QThread* thread = QThread::create([self, where, generation] {
        bool ok = false;
        bool unsafe = false;
        {
            LineDatabase line;
            QString error;
            ok = line.open(where, &error);
            unsafe = ok && line.server_fsync_off();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, ok, unsafe, generation] {
                if (!self)
                    return;
                self->checking_ = false;
                if (generation != self->generation_) {
                    self->check();  // the address changed meanwhile
                    return;
                }
                self->answers_ = ok;
                self->fsync_off_ = unsafe;
                self->known_ = true;
                self->show_state();
                emit self->checked(ok);
            },
            Qt::QueuedConnection);
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void LineStatus::show_state()
{
    if (where_.isEmpty()) {
        setText(QStringLiteral("Works alone: serials from the cfg"));
        setStyleSheet(QString());
        setToolTip(QStringLiteral("No line database is set (Others > Line Database)."));
        return;
    }
    // The address as shown never carries a password (none is taken in it anyway).
    const QString shown = QUrl(where_).toString(QUrl::RemovePassword) +
                          (station_id_.isEmpty() ? QString() : QStringLiteral(" (station %1)").arg(station_id_));
    if (!known_) {
        setText(QStringLiteral("Line %1: checking").arg(shown));
        setStyleSheet(QString());
    } else if (answers_ && fsync_off_) {
        // Its server may lose commits in a crash of its host, serials with them.
        setText(QStringLiteral("Line %1: answers, fsync off: unsafe for serials").arg(shown));
        setStyleSheet(QStringLiteral("color: #b35900"));
    } else if (answers_) {
        setText(QStringLiteral("Line %1: answers").arg(shown));
        setStyleSheet(QStringLiteral("color: #1d7a2e"));
    } else {
        setText(QStringLiteral("Line %1: does not answer").arg(shown));
        setStyleSheet(QStringLiteral("color: red"));
    }
    setToolTip(QStringLiteral("Serials come from the line database; every unit's record goes to it."));
}
