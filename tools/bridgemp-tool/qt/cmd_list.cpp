// bridgemp-tool list: finds the bridges of the station and reads each one's identity, with
// the search and the query the window uses, on the real devices or on a simulated station.
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/pg.h"
#include "commands.h"
#include "enum_device.h"
#include "platform/text.h"
#include "qquiry_device.h"
#include "tool_station.h"

namespace {

const char kName[] = "list";
// A search of a full station ends within seconds; this only keeps a broken one from
// hanging the command.
constexpr int kSearchLimitMs = 300000;

// A device's text as the window shows it: valid UTF-8, "n/a" when it was not read.
std::string shown(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toUtf8().toStdString();
}

std::string shown(const std::wstring& text) { return platform::utf8_from_wide(text); }

std::string hex_role(const Dlist::DEVICE_INF& dev, int32_t role, uint32_t unknown)
{
    uint32_t v = 0;
    if (!dev.userData(role, &v) || v == unknown)
        return "n/a";
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

std::string json_of(const Dlist::DEVICE_INF& dev, const FLASH_INF& info)
{
    tool::JsonObject o;
    o.add("label", shown(dev.userDataOr<std::string>(Dlist::ROLE_NAME, "")))
        .add("path", shown(dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, "")))
        .add("ic_model", shown(info.ic_model))
        .add("pkg_type", shown(info.pkg_type))
        .add("fw_ver", shown(info.fw_ver))
        .add("fw_date", shown(info.fw_date))
        .add("boot_mode", shown(info.boot_mode))
        .add("usb_speed", shown(info.usb_speed))
        .add("force_usb2", shown(info.force_usb2))
        .add("dev_name", shown(info.dev_name))
        .add("serial", shown(info.get_param_text(PG_TAG_SERIAL)))
        .add("vid", shown(info.get_param_text(PG_TAG_VID)))
        .add("pid", shown(info.get_param_text(PG_TAG_PID)))
        .add("manufacturer", shown(info.get_param_text(PG_TAG_MANUFACTURE)))
        .add("product", shown(info.get_param_text(PG_TAG_PRODUCT)))
        .add("scsi_vendor", shown(info.get_param_text(PG_TAG_SCSI_VENDOR)))
        .add("scsi_product", shown(info.get_param_text(PG_TAG_SCSI_PRODUCT)))
        .add("drive_letter", shown(info.drive_letter))
        .add("fs_name", shown(info.fs_name))
        .add("vol_label", shown(info.vol_label))
        .add("part_style", shown(info.part_style))
        .add("track_id", hex_role(dev, Dlist::ROLE_TRACK_ID, 0))
        .add("ic_uuid", hex_role(dev, Dlist::ROLE_IC_UUID, 0xFFFFFFFFu));
    return o.str();
}

std::string line_of(const Dlist::DEVICE_INF& dev, const FLASH_INF& info)
{
    std::string volume = info.drive_letter;
    if (info.drive_letter != "n/a")
        volume += " " + shown(info.fs_name) + " \"" + shown(info.vol_label) + "\"";
    const std::string fields[] = {
        dev.userDataOr<std::string>(Dlist::ROLE_NAME, ""),
        dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""),
        info.ic_model,
        info.fw_ver,
        info.boot_mode,
        info.usb_speed,
        info.get_param_text(PG_TAG_SERIAL),
        volume,
    };
    std::string out;
    for (const std::string& f : fields)
        out += (out.empty() ? "" : "\t") + printable_text(f).toStdString();
    return out;
}

int run(const std::vector<std::string>& input)
{
    bool json = false;
    std::vector<std::string> args = tool::take_json_flag(input, &json);
    tool::ToolStation station;
    std::string error;
    bool usage = false;
    if (!station.open(args, &error, &usage)) {
        if (usage)
            return tool::usage_error(kName);
        tool::fail(kName, error);
        return 2;  // a station that cannot be opened is bad input, as for update
    }
    if (!args.empty())
        return tool::usage_error(kName);

    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    // The search of the window: chip identification on, no tree model. Standard output
    // carries only the answer.
    ENUM_DEVICE enumerator(nullptr, true, true, nullptr);
    QEventLoop loop;
    bool ready = false;
    QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &loop, [&](Dlist::list*) {
        ready = true;
        loop.quit();
    });
    QTimer::singleShot(kSearchLimitMs, &loop, &QEventLoop::quit);
    enumerator.on_searchDevice_triggered();
    if (!ready)
        loop.exec();
    if (!ready)
        return tool::fail(kName, "the device search did not finish");

    Dlist::list& list = enumerator.list();
    Dlist::DLIST_SEL all;
    for (Dlist::DEVICE_INF& d : list)
        all.push_back(&d);
    const std::vector<FLASH_INF> infos = query_devices(all);

    // An empty answer on its own reads like a command that did nothing.
    if (list.empty())
        std::fprintf(stderr, "bridgemp-tool %s: no bridge found %s\n", kName,
                     station.simulated() ? "on the simulated station"
                                         : "on this machine (a bridge whose disk cannot be opened, for "
                                           "example without the rights to its device, is not found)");
    if (json) {
        std::vector<std::string> items;
        for (size_t i = 0; i < list.size(); ++i)
            items.push_back(json_of(list[i], infos[i]));
        std::fprintf(stdout, "%s\n", tool::json_list(items).c_str());
    } else {
        for (size_t i = 0; i < list.size(); ++i)
            std::fprintf(stdout, "%s\n", line_of(list[i], infos[i]).c_str());
    }
    return 0;
}

const Command command{kName, "[--sim N | --sim-scenario FILE] [--json]",
                      "find the bridges of the station and show each one's identity (on a simulated station "
                      "with --sim or --sim-scenario)",
                      &run};

}  // namespace
