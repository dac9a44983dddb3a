#include "quilock.h"

#include <QAction>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidgetItem>
#include <QMenu>
#include <QToolButton>

#include "appresources.h"
#include "qmsgbox.h"
#include "ui_quilock.h"

namespace {

const char kActionLock[] = "actionUI_Lock";
const char kActionPassword[] = "actionEdit_UILock_Password";
// The enabled state an object had before the lock disabled it.
const char kEnabledBefore[] = "uilock_enabled_before";

bool always_enabled(const QString& name)
{
    return name == QLatin1String("device_search_toolButton") || name == QLatin1String("device_select_comboBox") ||
           name == QLatin1String(kActionLock) || name == QLatin1String(kActionPassword);
}

bool lockable(QWidget* w)
{
    return qobject_cast<QComboBox*>(w) || qobject_cast<QToolButton*>(w) || qobject_cast<QLineEdit*>(w);
}

// Whether the object itself is enabled. A widget reads as disabled while its parent is,
// yet enabling the parent again enables it: only its own setting is kept and restored.
bool own_enabled(QWidget* w) { return !w->testAttribute(Qt::WA_ForceDisabled); }

bool own_enabled(QAction* a) { return a->isEnabled(); }

template <typename T>
void set_locked(T* object, bool lock)
{
    const QVariant before = object->property(kEnabledBefore);
    if (lock) {
        if (!before.isValid())
            object->setProperty(kEnabledBefore, own_enabled(object));
        object->setEnabled(false);
    } else {
        object->setEnabled(before.isValid() ? before.toBool() : true);
        object->setProperty(kEnabledBefore, QVariant());
    }
}

}  // namespace

QUilock::QUilock(const QString& iniFile, QAction* actionUI_Lock, QAction* actionEdit_UILock_Password,
                 const UiLockCipher& cipher)
    : QWidget(nullptr), ui(new Ui::QUilock), store_(iniFile, cipher), action_lock_(actionUI_Lock),
      action_password_(actionEdit_UILock_Password)
{
    init_app_resources();
    ui->setupUi(this);
    // Return in the password field moves on to the confirmation; elsewhere on the page it
    // presses the set button (its shortcut).
    ui->password_set_lineEdit->installEventFilter(this);
}

bool QUilock::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->password_set_lineEdit && event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QUilock::~QUilock() { delete ui; }

void QUilock::refresh()
{
    store_.load();
    const bool set = store_.passwordSet();
    const QString mode = set ? QStringLiteral("Remove") : QStringLiteral("Set");
    ui->check_listWidget->setEnabled(!set);
    if (ui->stackedWidget->currentWidget() == ui->page_1) {
        setWindowTitle(QStringLiteral("Enter password"));
    } else {
        setWindowTitle(QStringLiteral("%1 password").arg(mode));
        ui->password_set_pushButton->setText(QStringLiteral("%1 Password").arg(mode));
    }
    if (action_password_)
        action_password_->setText(QStringLiteral("%1 UI Password").arg(mode));
    if (action_lock_)
        action_lock_->setVisible(set);
}

void QUilock::showPasswordPage()
{
    ui->stackedWidget->setCurrentWidget(ui->page_0);
    refresh();
    ui->password_set_lineEdit->setFocus();
    store_.load();
    const QVariant serial = store_.cachedSerial();
    bool ok = false;
    const int state = serial.toString().toInt(&ok);
    if (serial.isValid() && ok && (state == Qt::Unchecked || state == Qt::PartiallyChecked || state == Qt::Checked))
        ui->check_listWidget->item(0)->setCheckState(static_cast<Qt::CheckState>(state));
    show();
    raise();
    activateWindow();
}

void QUilock::showUnlockPage()
{
    if (action_lock_)
        action_lock_->setChecked(true);
    ui->stackedWidget->setCurrentWidget(ui->page_1);
    refresh();
    ui->password_lineEdit->setFocus();
    show();
    raise();
    activateWindow();
}

void QUilock::on_password_set_lineEdit_returnPressed() { ui->password_confirm_lineEdit->setFocus(); }

void QUilock::on_password_confirm_lineEdit_returnPressed() { ui->password_set_pushButton->animateClick(100); }

void QUilock::on_password_lineEdit_returnPressed() { ui->unlock_pushButton->animateClick(100); }

void QUilock::on_password_set_pushButton_clicked()
{
    const QString password = ui->password_set_lineEdit->text();
    const QString confirm = ui->password_confirm_lineEdit->text();
    ui->password_set_lineEdit->clear();
    ui->password_confirm_lineEdit->clear();

    store_.load();
    if (password != confirm || password.isEmpty() || confirm.isEmpty()) {
        QMsgBox::failure(QStringLiteral("Check password!"));
    } else if (store_.passwordSet()) {
        if (!store_.matches(password)) {
            QMsgBox::failure(QStringLiteral("Wrong password!"));
        } else if (!store_.remove()) {
            QMsgBox::failure(QStringLiteral("Try again!"));
        } else {
            QMsgBox::success(QStringLiteral("Password removed."));
            emit send_UI_lock(false);
            close();
        }
    } else if (!UiLockCipher::acceptablePassword(password)) {
        // Only printable ASCII reads the same on every station.
        QMsgBox::failure(QStringLiteral("Check password!"));
    } else if (store_.setPassword(password, ui->check_listWidget->item(0)->checkState())) {
        QMsgBox::success(QStringLiteral("Password set."));
        emit send_UI_lock(true);
        close();
    } else {
        QMsgBox::failure(QStringLiteral("Password not set."));
    }
    refresh();
}

void QUilock::on_unlock_pushButton_clicked()
{
    const QString password = ui->password_lineEdit->text();
    ui->password_lineEdit->clear();
    if (!password.isEmpty() && store_.matches(password)) {
        emit send_UI_lock(false);
        close();
    } else {
        QMsgBox::failure(QStringLiteral("Check password!"));
    }
    refresh();
}

void QUilock::lock_fade_ou_effect() {}

void QUilock::applyLock(bool lock, const QList<QWidget*>& widgets, QAction* actionUI_Lock)
{
    for (QWidget* w : widgets) {
        const QString name = w->objectName();
        if (always_enabled(name))
            continue;
        if (name == QLatin1String("serialLineEdit") && store_.serialExempt()) {
            w->setEnabled(true);
            continue;
        }
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            if (name.isEmpty())
                continue;
            for (QAction* action : menu->actions()) {
                if (!always_enabled(action->objectName()))
                    set_locked(action, lock);
            }
            continue;
        }
        if (lockable(w))
            set_locked(w, lock);
    }
    if (actionUI_Lock) {
        actionUI_Lock->setText(lock ? QStringLiteral("UI Unlock") : QStringLiteral("UI Lock"));
        actionUI_Lock->setChecked(lock);
    }
}

void QUilock::startUp()
{
    refresh();
    store_.load();
    if (store_.passwordSet())
        emit send_UI_lock(true);
}
