// analyse: the production statistic strip (total, pass, fail, pass rate). The counters live
// in section MP_STATISTIC of the ini file, so a statistic that was running at exit runs on
// after a restart; the section exists exactly while the statistic runs.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class analyse;
}

class analyse : public QWidget {
    Q_OBJECT
public:
    // applicationName: the ini file is "%1.ini" in the working directory.
    explicit analyse(const QString& applicationName, QWidget* parent = nullptr);
    ~analyse() override;

    // Whether section MP_STATISTIC is in the ini file.
    bool isRunning() const;
    // Removes section MP_STATISTIC (the statistic stops).
    void stop();
    // Shows the counters (reset: all zero and "N\A" first) and writes them to the file.
    void refresh(bool reset);

    quint32 total() const { return total_; }
    quint32 pass() const { return pass_; }
    quint32 fail() const { return fail_; }
    float passRate() const { return rate_; }
    Ui::analyse* form() const { return ui; }

public slots:
    // One device's result.
    void update_MPtable_result(bool bPass);
    void on_statistic_reset_pushButton_clicked();

private:
    void load();

    Ui::analyse* ui;
    QString ini_file_;
    quint32 total_ = 0;
    quint32 pass_ = 0;
    quint32 fail_ = 0;
    float rate_ = 0;
};
