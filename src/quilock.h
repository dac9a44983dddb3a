// QUilock: the UI lock. A password window (set or remove the password; unlock) and the
// routine that locks or unlocks the main window's setup widgets by their object names.
// The password lives encrypted in section UI_LOCK of the ini file (UiLockStore). With a
// password set the program starts locked: the file selectors, the PG panel's fields and
// every menu entry but the lock's own two are disabled; searching, selecting and updating
// devices still work.
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

#include "uilockstore.h"

class QAction;

namespace Ui {
class QUilock;
}

class QUilock : public QWidget {
    Q_OBJECT
public:
    // iniFile: the program's "%1.ini"; the two actions are the main window's.
    QUilock(const QString& iniFile, QAction* actionUI_Lock, QAction* actionEdit_UILock_Password,
            const UiLockCipher& cipher = UiLockCipher());
    ~QUilock() override;

    // The set-or-remove page (actionEdit_UILock_Password).
    void showPasswordPage();
    // The unlock page (actionUI_Lock unchecked by the operator). The action is checked
    // again: the window stays locked until the password is entered.
    void showUnlockPage();
    // Locks (disables) or unlocks the setup widgets among widgets, and the actions of the
    // menus among them, by object name and class. The names that always stay usable
    // (device_search_toolButton, device_select_comboBox and the lock's two actions) are
    // never touched, so the window's own busy state of its search control stands. An
    // unlock gives back each widget and action the enabled state it had before the lock.
    void applyLock(bool lock, const QList<QWidget*>& widgets, QAction* actionUI_Lock);
    // At the end of the window's construction: locks when a password is set.
    void startUp();

    UiLockStore& store() { return store_; }
    Ui::QUilock* form() const { return ui; }

signals:
    void send_UI_lock(bool lock);

public slots:
    void on_password_set_lineEdit_returnPressed();
    void on_password_confirm_lineEdit_returnPressed();
    void on_password_lineEdit_returnPressed();
    void on_password_set_pushButton_clicked();
    void on_unlock_pushButton_clicked();
    void lock_fade_ou_effect();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();

    Ui::QUilock* ui;
    UiLockStore store_;
    QAction* action_lock_;
    QAction* action_password_;
};
