// The UI lock on a small window that carries the object names of the main window: setting,
// unlocking and removing the password, starting locked, the serial-number exemption.
#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>

#include "qconfsettings.h"
#include "qserialwidget.h"
#include "qtoolsettings.h"
#include "quilock.h"
#include "ui_qconfsettings.h"
#include "ui_quilock.h"
#include "ui_test_util.h"

namespace {

namespace fs = std::filesystem;

// The parts of the main window the lock acts on, under their object names.
struct LockableWindow {
    QMainWindow window;
    QWidget* main1Widget;
    QComboBox* device_select;
    QToolButton* device_search;
    QComboBox* cfg_combo;
    QToolButton* cfg_folder;
    QLabel* cfg_label;
    QConfSettings* panel;
    QAction* actionUpdate_Serial;
    QAction* actionStep_PG;
    QAction* actionView_fwflash;  // the form creates it disabled
    QAction* actionUI_Lock;
    QAction* actionEdit_UILock_Password;
    QAction* actionSerial_inc;

    LockableWindow()
    {
        main1Widget = new QWidget(&window);
        main1Widget->setObjectName(QStringLiteral("main1Widget"));
        auto* layout = new QVBoxLayout(main1Widget);
        auto add = [&](auto* w, const char* name) {
            w->setObjectName(QString::fromLatin1(name));
            layout->addWidget(w);
            return w;
        };
        device_select = add(new QComboBox, "device_select_comboBox");
        device_search = add(new QToolButton, "device_search_toolButton");
        cfg_combo = add(new QComboBox, "cfg_comboBox");
        cfg_folder = add(new QToolButton, "cfg_folder_toolButton");
        cfg_label = add(new QLabel(QStringLiteral("Configure")), "cfg_label");
        panel = new QConfSettings;
        layout->addWidget(panel);
        window.setCentralWidget(main1Widget);

        QMenu* settings = window.menuBar()->addMenu(QStringLiteral("Settings"));
        settings->setObjectName(QStringLiteral("menu_Setting"));
        actionUpdate_Serial = settings->addAction(QStringLiteral("Update Serial"));
        actionUpdate_Serial->setObjectName(QStringLiteral("actionUpdate_Serial"));
        actionStep_PG = settings->addAction(QStringLiteral("PG"));
        actionStep_PG->setObjectName(QStringLiteral("actionStep_PG"));
        QMenu* pg = window.menuBar()->addMenu(QStringLiteral("PG Settings"));
        pg->setObjectName(QStringLiteral("menuPG_Setting"));
        QMenu* serial = pg->addMenu(QStringLiteral("Serial Number Settings"));
        serial->setObjectName(QStringLiteral("menuSerial_Settings"));
        actionSerial_inc = serial->addAction(QStringLiteral("Increment Serial"));
        actionSerial_inc->setObjectName(QStringLiteral("actionSerial_inc"));
        QMenu* view = window.menuBar()->addMenu(QStringLiteral("View"));
        view->setObjectName(QStringLiteral("menuView"));
        actionView_fwflash = view->addAction(QStringLiteral("Firmware Flash"));
        actionView_fwflash->setObjectName(QStringLiteral("actionView_fwflash"));
        actionView_fwflash->setEnabled(false);
        QMenu* others = window.menuBar()->addMenu(QStringLiteral("Others"));
        others->setObjectName(QStringLiteral("menuOthers"));
        actionUI_Lock = others->addAction(QStringLiteral("UI Lock"));
        actionUI_Lock->setObjectName(QStringLiteral("actionUI_Lock"));
        actionUI_Lock->setCheckable(true);
        actionEdit_UILock_Password = others->addAction(QStringLiteral("Edit UI Lock Password"));
        actionEdit_UILock_Password->setObjectName(QStringLiteral("actionEdit_UILock_Password"));
    }

    // What the main window hands to the lock: every widget below main1Widget and below
    // the menu bar.
    QList<QWidget*> lockables()
    {
        return main1Widget->findChildren<QWidget*>() + window.menuBar()->findChildren<QWidget*>();
    }
    QLineEdit* serialField() { return panel->serialWidget()->lineEdit(); }
    QLineEdit* vidField() { return panel->form()->VID_lineEdit; }
};

class UiLockWindow : public ::testing::Test {
protected:
    UiLockWindow()
    {
        QToolSettings settings(ini_);  // the window creates the settings file first
        make_lock();
    }
    void make_lock()
    {
        lock_ = std::make_unique<QUilock>(ini_, w_.actionUI_Lock, w_.actionEdit_UILock_Password);
        QObject::connect(lock_.get(), &QUilock::send_UI_lock,
                         [this](bool locked) { lock_->applyLock(locked, w_.lockables(), w_.actionUI_Lock); });
    }
    Ui::QUilock* form() { return lock_->form(); }
    void set_password(const QString& password, const QString& confirm, bool serial_option = false)
    {
        lock_->showPasswordPage();
        form()->check_listWidget->item(0)->setCheckState(serial_option ? Qt::Checked : Qt::Unchecked);
        form()->password_set_lineEdit->setText(password);
        form()->password_confirm_lineEdit->setText(confirm);
        form()->password_set_pushButton->click();
    }
    void unlock(const QString& password)
    {
        w_.actionUI_Lock->setChecked(false);  // the operator unchecks "UI Unlock"
        lock_->showUnlockPage();
        form()->password_lineEdit->setText(password);
        form()->unlock_pushButton->click();
    }
    bool setup_locked()
    {
        return !w_.cfg_combo->isEnabled() && !w_.cfg_folder->isEnabled() && !w_.vidField()->isEnabled() &&
               !w_.actionUpdate_Serial->isEnabled() && !w_.actionSerial_inc->isEnabled();
    }
    bool setup_unlocked()
    {
        return w_.cfg_combo->isEnabled() && w_.cfg_folder->isEnabled() && w_.vidField()->isEnabled() &&
               w_.actionUpdate_Serial->isEnabled() && w_.actionSerial_inc->isEnabled();
    }

    uitest::ScratchCwd cwd_;
    QString ini_ = cwd_.path(QStringLiteral("bridgemp.ini"));
    LockableWindow w_;
    std::unique_ptr<QUilock> lock_;
    uitest::MessageBoxes boxes_;
};

TEST_F(UiLockWindow, FormAsBuilt)
{
    EXPECT_EQ(lock_->objectName(), QStringLiteral("QUilock"));
    EXPECT_EQ(lock_->windowTitle(), QStringLiteral("UILock"));
    EXPECT_EQ(lock_->size(), QSize(307, 187));
    EXPECT_EQ(lock_->parent(), nullptr);
    const QString option = form()->check_listWidget->item(0)->text();
    EXPECT_EQ(option, QStringLiteral("Enable \"Serial Num\""));
    EXPECT_EQ(option.size(), 19);
    for (QLineEdit* e : {form()->password_set_lineEdit, form()->password_confirm_lineEdit, form()->password_lineEdit})
        EXPECT_EQ(e->echoMode(), QLineEdit::Password);
    lock_->showPasswordPage();
    EXPECT_EQ(lock_->windowTitle(), QStringLiteral("Set password"));
    EXPECT_EQ(form()->password_set_pushButton->text(), QStringLiteral("Set Password"));
    EXPECT_EQ(w_.actionEdit_UILock_Password->text(), QStringLiteral("Set UI Password"));
    EXPECT_FALSE(w_.actionUI_Lock->isVisible());
    uitest::render_for_review(lock_.get(), "uilock_set");
    lock_->showUnlockPage();
    EXPECT_EQ(lock_->windowTitle(), QStringLiteral("Enter password"));
    uitest::render_for_review(lock_.get(), "uilock_unlock");
}

TEST_F(UiLockWindow, SettingAPasswordLocksAtOnce)
{
    QSignalSpy sent(lock_.get(), &QUilock::send_UI_lock);
    set_password(QStringLiteral("Line-7"), QStringLiteral("Line-7"));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Password set."});
    ASSERT_EQ(sent.count(), 1);
    EXPECT_TRUE(sent.at(0).at(0).toBool());
    EXPECT_FALSE(lock_->isVisible());
    EXPECT_TRUE(form()->password_set_lineEdit->text().isEmpty());
    EXPECT_TRUE(setup_locked());
    EXPECT_FALSE(w_.serialField()->isEnabled());
    EXPECT_TRUE(w_.cfg_label->isEnabled()) << "not a lockable class";
    EXPECT_TRUE(w_.device_select->isEnabled());
    EXPECT_TRUE(w_.device_search->isEnabled());
    EXPECT_TRUE(w_.actionUI_Lock->isEnabled());
    EXPECT_TRUE(w_.actionUI_Lock->isVisible());
    EXPECT_TRUE(w_.actionUI_Lock->isChecked());
    EXPECT_EQ(w_.actionUI_Lock->text(), QStringLiteral("UI Unlock"));
    EXPECT_TRUE(w_.actionEdit_UILock_Password->isEnabled());
    EXPECT_EQ(w_.actionEdit_UILock_Password->text(), QStringLiteral("Remove UI Password"));
}

TEST_F(UiLockWindow, PasswordsMustMatchAndBeUsable)
{
    const struct {
        QString password, confirm;
    } cases[] = {
        {QStringLiteral("abc"), QStringLiteral("abd")},
        {QStringLiteral("abc"), QStringLiteral("ABC")},
        {QString(), QString()},
        {QStringLiteral("p\u00e4ss"), QStringLiteral("p\u00e4ss")},  // not printable ASCII
    };
    for (const auto& c : cases) {
        boxes_.clear();
        set_password(c.password, c.confirm);
        EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Check password!"});
        lock_->store().load();
        EXPECT_FALSE(lock_->store().passwordSet());
    }
    EXPECT_TRUE(setup_unlocked());
}

TEST_F(UiLockWindow, UnlockWithThePasswordOnly)
{
    set_password(QStringLiteral("Line-7"), QStringLiteral("Line-7"));
    boxes_.clear();
    unlock(QStringLiteral("line-7"));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Check password!"});
    EXPECT_TRUE(setup_locked());
    EXPECT_TRUE(w_.actionUI_Lock->isChecked()) << "still locked, so still checked";
    EXPECT_EQ(w_.actionUI_Lock->text(), QStringLiteral("UI Unlock"));

    boxes_.clear();
    unlock(QStringLiteral("Line-7"));
    EXPECT_TRUE(boxes_.texts().empty());
    EXPECT_FALSE(lock_->isVisible());
    EXPECT_TRUE(setup_unlocked());
    EXPECT_FALSE(w_.actionView_fwflash->isEnabled()) << "what was disabled before the lock stays so";
    EXPECT_FALSE(w_.actionUI_Lock->isChecked());
    EXPECT_EQ(w_.actionUI_Lock->text(), QStringLiteral("UI Lock"));

    // Locking again needs no password.
    lock_->applyLock(true, w_.lockables(), w_.actionUI_Lock);
    EXPECT_TRUE(setup_locked());
}

TEST_F(UiLockWindow, RemovingNeedsThePassword)
{
    set_password(QStringLiteral("Line-7"), QStringLiteral("Line-7"));
    boxes_.clear();
    set_password(QStringLiteral("wrong"), QStringLiteral("wrong"));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Wrong password!"});
    EXPECT_TRUE(setup_locked());
    EXPECT_FALSE(form()->check_listWidget->isEnabled()) << "the option cannot change while a password is set";

    boxes_.clear();
    QSignalSpy sent(lock_.get(), &QUilock::send_UI_lock);
    set_password(QStringLiteral("Line-7"), QStringLiteral("Line-7"));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Password removed."});
    ASSERT_EQ(sent.count(), 1);
    EXPECT_FALSE(sent.at(0).at(0).toBool());
    EXPECT_TRUE(setup_unlocked());
    EXPECT_FALSE(w_.actionUI_Lock->isVisible());
    EXPECT_EQ(w_.actionEdit_UILock_Password->text(), QStringLiteral("Set UI Password"));
    EXPECT_FALSE(uitest::read_file(ini_).contains("UI_LOCK"));
    EXPECT_TRUE(uitest::read_file(ini_).contains("TsVersion=2"));
}

TEST_F(UiLockWindow, SerialNumberExemption)
{
    set_password(QStringLiteral("pw"), QStringLiteral("pw"), true);
    EXPECT_TRUE(setup_locked());
    EXPECT_TRUE(w_.serialField()->isEnabled());
    EXPECT_FALSE(w_.panel->form()->Manufacture_lineEdit->isEnabled());
    // The password page shows the stored option.
    form()->check_listWidget->item(0)->setCheckState(Qt::Unchecked);
    lock_->showPasswordPage();
    EXPECT_EQ(form()->check_listWidget->item(0)->checkState(), Qt::Checked);
}

TEST_F(UiLockWindow, StartsLockedWhenAPasswordIsSet)
{
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    lock_->applyLock(false, w_.lockables(), w_.actionUI_Lock);
    make_lock();  // a new start of the program
    QSignalSpy sent(lock_.get(), &QUilock::send_UI_lock);
    lock_->startUp();
    ASSERT_EQ(sent.count(), 1);
    EXPECT_TRUE(setup_locked());
    EXPECT_TRUE(w_.actionUI_Lock->isVisible());

    // A section deleted by hand: the next start is unlocked.
    lock_->applyLock(false, w_.lockables(), w_.actionUI_Lock);
    QByteArray text = uitest::read_file(ini_);
    text.truncate(text.indexOf("[UI_LOCK]"));
    uitest::write_file(ini_, text);
    make_lock();
    QSignalSpy none(lock_.get(), &QUilock::send_UI_lock);
    lock_->startUp();
    EXPECT_EQ(none.count(), 0);
    EXPECT_FALSE(w_.actionUI_Lock->isVisible());
}

// The lock never turns on the search control that the window has turned off while a
// search, query or update runs.
TEST_F(UiLockWindow, LeavesTheBusySearchControlAlone)
{
    w_.device_search->setEnabled(false);
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    EXPECT_FALSE(w_.device_search->isEnabled());
    unlock(QStringLiteral("pw"));
    EXPECT_TRUE(setup_unlocked());
    EXPECT_FALSE(w_.device_search->isEnabled());
}

// A field disabled only through its parent (the PG panel while the PG step is off) is
// left to its parent again after an unlock: enabling the parent enables it.
TEST_F(UiLockWindow, UnlockRestoresWhatItFound)
{
    w_.panel->setEnabled(false);
    w_.cfg_combo->setEnabled(false);  // disabled on its own
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    EXPECT_FALSE(w_.cfg_folder->isEnabled());  // locked
    unlock(QStringLiteral("pw"));
    EXPECT_FALSE(w_.vidField()->isEnabled());  // its parent is still off
    w_.panel->setEnabled(true);
    EXPECT_TRUE(w_.vidField()->isEnabled());
    EXPECT_TRUE(w_.serialField()->isEnabled());
    EXPECT_FALSE(w_.cfg_combo->isEnabled());  // its own setting stays
    EXPECT_TRUE(w_.cfg_folder->isEnabled());
}

TEST_F(UiLockWindow, ReturnKeysWalkThroughThePage)
{
    lock_->showPasswordPage();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(lock_.get()));
    lock_->activateWindow();
    form()->password_set_lineEdit->setFocus();
    QTest::keyClicks(form()->password_set_lineEdit, QStringLiteral("pw"));
    QTest::keyClick(form()->password_set_lineEdit, Qt::Key_Return);
    EXPECT_TRUE(form()->password_confirm_lineEdit->hasFocus());
    QTest::keyClicks(form()->password_confirm_lineEdit, QStringLiteral("pw"));
    QTest::keyClick(form()->password_confirm_lineEdit, Qt::Key_Return);
    ASSERT_TRUE(uitest::wait_for([&] { return !boxes_.seen().empty(); }));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Password set."});
}

TEST_F(UiLockWindow, UnwritableIniSetsNoPassword)
{
    fs::permissions(ini_.toStdString(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                    fs::perm_options::replace);
    fs::permissions(cwd_.path().toStdString(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    testutil::OrdinaryFileUser user;
    if (QFile(ini_).open(QIODevice::Append))
        GTEST_SKIP() << "this user may write everywhere";
    QSignalSpy sent(lock_.get(), &QUilock::send_UI_lock);
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    EXPECT_EQ(boxes_.texts(), std::vector<std::string>{"Password not set."});
    EXPECT_EQ(sent.count(), 0);
    EXPECT_TRUE(setup_unlocked());
    EXPECT_EQ(lock_->windowTitle(), QStringLiteral("Set password"));
    EXPECT_FALSE(w_.actionUI_Lock->isVisible());
}

}  // namespace
