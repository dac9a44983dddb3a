// The USB walk on Linux, over umockdev's fake sysfs: a bridge's disk below a hub port and
// a USB stick of another make. SCSI commands reach simulated bridges through the Linux
// backend's injectable ioctl. Runs under umockdev-wrapper.
#include "enum_usb_common.h"

#include <QStandardItem>
#include <QStandardItemModel>

#include <gtest/gtest.h>
#include <umockdev.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <scsi/sg.h>
#include <unistd.h>

#include "linux_backend.h"
#include "sim/bridge.h"
#include "testutil.h"

namespace {

// The Linux backend with the adapter of every device taken as a plain one: the test bed's
// nodes are files, whose adapter the backend cannot ask.
class TestBedBackend : public platform::Backend {
public:
    explicit TestBedBackend(platform::LinuxOptions options) : linux_(std::move(options)) {}
    uint32_t open_device(const std::string& p, platform::Handle* h) override { return linux_.open_device(p, h); }
    uint32_t close_device(platform::Handle h) override { return linux_.close_device(h); }
    uint32_t adapter_properties(platform::Handle, platform::AdapterProperties* props) override
    {
        *props = platform::AdapterProperties();
        return 0;
    }
    uint32_t execute_scsi(platform::Handle h, const platform::ScsiCommand& c, platform::ScsiOutcome* o) override
    {
        return linux_.execute_scsi(h, c, o);
    }
    std::string drive_path(int32_t t, int32_t n) const override { return linux_.drive_path(t, n); }
    int32_t parse_drive_path(const std::string& p, int32_t* t) const override { return linux_.parse_drive_path(p, t); }
    std::string device_key(const std::string& p) override { return linux_.device_key(p); }
    uint32_t storage_device_number(const std::string& p, platform::StorageDeviceNumber* n) override
    {
        return linux_.storage_device_number(p, n);
    }
    uint32_t storage_units(std::vector<platform::StorageUnit>* u) override { return linux_.storage_units(u); }
    uint32_t usb_topology(platform::UsbTopology* t) override { return linux_.usb_topology(t); }

private:
    platform::LinuxBackend linux_;
};

class LinuxWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* preload = std::getenv("LD_PRELOAD");
        if (!preload || !std::strstr(preload, "umockdev-preload"))
            GTEST_SKIP() << "needs the umockdev test bed: run under umockdev-wrapper";
        tb_ = umockdev_testbed_new();
        ASSERT_NE(tb_, nullptr);
        const std::string controller =
            add("pci", "0000:00:14.0", nullptr, {"vendor", "0x8086"},
                {"ID_VENDOR_FROM_DATABASE", "Intel Corporation", "ID_MODEL_FROM_DATABASE", "xHCI Host Controller"});
        const std::string root =
            add("usb", "usb1", controller.c_str(), {"bDeviceClass", "09", "maxchild", "4"}, {"DEVTYPE", "usb_device"});
        const std::string hub =
            add("usb", "1-1", root.c_str(), {"bDeviceClass", "09", "maxchild", "4", "product", "USB3.0 Hub"},
                {"DEVTYPE", "usb_device"});
        disk_ = storage(hub, "1-1.2", "USB3.0 Bridge", "6", "sdb", "8:16");
        storage(root, "1-3", "Flash Drive", "7", "sdc", "8:32");

        // The test bed records the nodes' device numbers; the nodes themselves are files
        // the backend opens (its commands go to the injected ioctl).
        gchar* root_dir = umockdev_testbed_get_root_dir(tb_);
        for (const char* node : {"sdb", "sdc"}) {
            const std::string path = std::string(root_dir) + "/dev/" + node;
            FILE* f = std::fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr) << path;
            std::fclose(f);
        }
        g_free(root_dir);

        bridges_["sdb"] = std::make_shared<sim::Bridge>();
        sim::BridgeConfig foreign;
        foreign.revision = "8.07";
        bridges_["sdc"] = std::make_shared<sim::Bridge>(foreign);
    }

    void TearDown() override
    {
        platform::set_backend(nullptr);
        if (tb_)
            g_object_unref(tb_);
    }

    // A USB storage device with one disk unit below it; returns the disk's syspath.
    std::string storage(const std::string& parent, const std::string& name, const char* product, const char* host,
                        const char* block, const char* dev)
    {
        const std::string usb = add("usb", name.c_str(), parent.c_str(), {"bDeviceClass", "00", "product", product},
                                    {"DEVTYPE", "usb_device"});
        const std::string intf =
            add("usb", (name + ":1.0").c_str(), usb.c_str(), {"bInterfaceClass", "08"}, {"DEVTYPE", "usb_interface"});
        const std::string h =
            add("scsi", (std::string("host") + host).c_str(), intf.c_str(), {}, {"DEVTYPE", "scsi_host"});
        const std::string t =
            add("scsi", (std::string("target") + host + ":0:0").c_str(), h.c_str(), {}, {"DEVTYPE", "scsi_target"});
        const std::string s =
            add("scsi", (std::string(host) + ":0:0:0").c_str(), t.c_str(), {"type", "0"}, {"DEVTYPE", "scsi_device"});
        scsi_[block] = s;
        return add("block", block, s.c_str(), {"dev", dev},
                   {"DEVTYPE", "disk", "DEVNAME", (std::string("/dev/") + block).c_str()});
    }

    std::string add(const char* subsystem, const char* name, const char* parent, std::vector<const char*> attrs,
                    std::vector<const char*> props)
    {
        attrs.push_back(nullptr);
        props.push_back(nullptr);
        gchar* path = umockdev_testbed_add_devicev(tb_, subsystem, name, parent, const_cast<gchar**>(attrs.data()),
                                                   const_cast<gchar**>(props.data()));
        EXPECT_NE(path, nullptr) << name;
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }

    // Carries an SG_IO request to the simulated bridge behind the opened node.
    int ioctl(int fd, unsigned long request, void* arg)
    {
        if (request != SG_IO)
            return -1;
        char link[64], target[PATH_MAX] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        const std::string opened = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
        const std::string name = opened.substr(opened.rfind('/') + 1);
        auto it = bridges_.find(name);
        if (it == bridges_.end()) {
            errno = ENOTTY;
            return -1;
        }
        auto* hdr = static_cast<sg_io_hdr_t*>(arg);
        sim::Command c;
        c.cdb = hdr->cmdp;
        c.cdb_length = hdr->cmd_len;
        c.direction = hdr->dxfer_direction == SG_DXFER_FROM_DEV ? 1 : hdr->dxfer_direction == SG_DXFER_TO_DEV ? 0 : 2;
        c.data = static_cast<uint8_t*>(hdr->dxferp);
        c.length = hdr->dxfer_len;
        const sim::Outcome o = it->second->execute(c);
        if (o.system_error) {
            errno = EIO;
            return -1;
        }
        hdr->status = o.status;
        hdr->host_status = 0;
        hdr->driver_status = 0;
        hdr->resid = 0;
        hdr->sb_len_wr = std::min<unsigned char>(o.sense_length, hdr->mx_sb_len);
        std::memcpy(hdr->sbp, o.sense, hdr->sb_len_wr);
        return 0;
    }

    UMockdevTestbed* tb_ = nullptr;
    std::string disk_;
    std::map<std::string, std::string> scsi_;
    std::map<std::string, std::shared_ptr<sim::Bridge>> bridges_;
};

}  // namespace

TEST_F(LinuxWalk, FindsTheBridgesDiskBelowItsHubAndLeavesTheStickOut)
{
    platform::LinuxOptions options;
    options.ioctl = [this](int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); };
    TestBedBackend backend(options);
    platform::set_backend(&backend);

    QStandardItemModel model;
    Dlist::list list;
    enum_context ctx;
    ctx.list = &list;
    ctx.model = &model;
    enum_usb_devices(ctx);
    insert_tree_rows(&model, ctx.rows, list);

    ASSERT_EQ(list.size(), 1u) << "the stick of another make is no bridge";
    const Dlist::DEVICE_INF& d = list[0];
    EXPECT_EQ(d.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), "/dev/sdb");
    EXPECT_EQ(d.userDataOr<int32_t>(Dlist::ROLE_DRIVE_NUMBER, -1), 1);
    EXPECT_EQ(d.userDataOr<std::string>(Dlist::ROLE_NAME, ""), "[Port2] : SIMBRDG USB3 NVME BRIDGE #0");
    EXPECT_EQ(d.userDataOr<std::string>(Dlist::ROLE_INTERFACE_PATH, ""), disk_);
    EXPECT_EQ(d.userDataOr<std::string>(Dlist::ROLE_INSTANCE, ""), disk_.substr(4));
    EXPECT_EQ(d.userDataOr<std::string>(Dlist::ROLE_PARENT_INSTANCE, ""), scsi_["sdb"].substr(4));
    EXPECT_NE(d.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0), 0u);
    EXPECT_FALSE(bridges_["sdb"]->transcript().empty());

    ASSERT_EQ(model.rowCount(), 1);
    const QStandardItem* controller = model.item(0);
    EXPECT_EQ(controller->text(), "Intel Corporation xHCI Host Controller");
    const QStandardItem* root = controller->child(0);
    EXPECT_EQ(root->text(), "Root Hub");
    ASSERT_EQ(root->rowCount(), 1);
    const QStandardItem* hub = root->child(0);
    EXPECT_EQ(hub->text(), "[Port1] : USB3.0 Hub");
    ASSERT_EQ(hub->rowCount(), 1);
    EXPECT_EQ(hub->child(0)->text(), "[Port2] : SIMBRDG USB3 NVME BRIDGE #0");
    QModelIndex index;
    ASSERT_TRUE(d.userData(Dlist::ROLE_TREE_INDEX, &index));
    EXPECT_EQ(model.itemFromIndex(index), hub->child(0));
}
