// Beside the statistic: whether the station works alone or on a line, and whether the
// line database answers. The check runs off the GUI thread (a connection takes up to
// seconds when the line is away), at start, every 20 seconds and whenever the address
// changes; the label shows the last answer.
#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>

class LineStatus : public QLabel {
    Q_OBJECT
public:
    explicit LineStatus(QWidget* parent = nullptr);

    // "" : the station works alone.
    void set_address(const QString& where);
    QString address() const { return where_; }
    // The line database answered the last check (false while none has answered yet).
    bool answers() const { return answers_; }
    bool on_line() const { return !where_.isEmpty(); }
    // The station's id on the line ("" until the station is on one).
    const QString& station_id() const { return station_id_; }

public slots:
    void check();

signals:
    void checked(bool answers);

private:
    void show_state();

    QString where_;
    QString station_id_;
    bool answers_ = false;
    bool fsync_off_ = false;  // the server said fsync is off
    bool checking_ = false;
    bool known_ = false;
    int generation_ = 0;
    QTimer timer_;
};
