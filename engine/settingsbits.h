// Bit layout of the packed words of the settings store (the CSV column mask CSVKeys has the
// column bits of csvrow.h). The words travel unchanged from the
// settings into the update job, so the window, the engine and bridgemp-tool all read them
// through these names. Bits not named here carry no meaning and are kept as they were read.
#pragma once

#include <cstdint>

#include "csvrow.h"

// MenuUpdate: update mode, binary mode and the update steps.
namespace MenuUpdateBit {
constexpr uint32_t Parallel = 1u << 0;         // actionUpdate_Parallel; clear = serial
constexpr uint32_t Golden = 1u << 1;           // actionBinGD; clear = normal binary
constexpr uint32_t HideModeGroups = 1u << 2;   // hides the update-mode and binary-mode groups
constexpr uint32_t StepFwUpdate = 1u << 8;     // actionStep_Fwupdate
constexpr uint32_t StepLed = 1u << 9;          // actionStep_LED
constexpr uint32_t StepPG = 1u << 10;          // actionStep_PG
constexpr uint32_t StepCdrom = 1u << 11;       // actionBurn_CDROM
constexpr uint32_t StepDisk = 1u << 12;        // actionStep_Disk
constexpr uint32_t StepMbr = 1u << 13;         // actionWrite_MBR
constexpr uint32_t StepPreload = 1u << 14;     // actionStep_PreloadFiles
constexpr uint32_t StepCustomCall = 1u << 15;  // actionStep_CustomCall
}  // namespace MenuUpdateBit

// MenuPG: serial number mode and parameter-page options.
namespace MenuPGBit {
constexpr uint32_t SerialInc = 1u << 8;          // actionSerial_inc
constexpr uint32_t SerialBarcode = 1u << 9;      // actionSerial_barcode
constexpr uint32_t WriteUuid = 1u << 16;         // actionWrite_UUID
constexpr uint32_t DisconnForceUsb2 = 1u << 17;  // actionDisconn_Force_USB2
constexpr uint32_t ForceDisconn = 1u << 18;      // actionForce_Disconn
}  // namespace MenuPGBit

// MenuView: the shown file rows and the View menu.
namespace MenuViewBit {
constexpr uint32_t HideMenu = 1u << 0;    // hides the View menu
constexpr uint32_t Cfg = 1u << 1;         // actionView_cfg
constexpr uint32_t FwFlash = 1u << 2;     // actionView_fwflash
constexpr uint32_t FwGolden = 1u << 3;    // actionView_fwgolden
constexpr uint32_t LedBin = 1u << 4;      // actionView_ledbin
constexpr uint32_t Iso = 1u << 5;         // actionView_iso
constexpr uint32_t Img = 1u << 6;         // actionView_img
constexpr uint32_t Preload = 1u << 7;     // actionView_preload
constexpr uint32_t CustomCall = 1u << 8;  // actionView_customcall
}  // namespace MenuViewBit

namespace MenuDumpBit {
constexpr uint32_t HideMenu = 1u << 0;  // hides the Dump menu
}

namespace MenuOthersBit {
constexpr uint32_t HideMenu = 1u << 0;   // hides the Others menu
constexpr uint32_t CsvEnable = 1u << 1;  // actionCSV_enable: CSV logging on
}  // namespace MenuOthersBit

// The values a fresh settings file gets.
namespace SettingsDefault {
constexpr uint32_t TsVersion = 2;
// Parallel update, golden binary mode, steps firmware update and PG.
constexpr uint32_t MenuUpdate =
    MenuUpdateBit::Parallel | MenuUpdateBit::Golden | MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepPG;
// Serial number by increment, force disconnect.
constexpr uint32_t MenuPG = MenuPGBit::SerialInc | MenuPGBit::ForceDisconn;
// The cfg, normal and golden firmware rows.
constexpr uint32_t MenuView = MenuViewBit::Cfg | MenuViewBit::FwFlash | MenuViewBit::FwGolden;
constexpr uint32_t MenuDump = 0;
constexpr uint32_t MenuOthers = 0;
// The CSV columns (bits of csvrow.h) written when the operator has not chosen.
constexpr uint32_t CSVKeys = CSV_DEFAULT_MASK;
static_assert(MenuUpdate == 0x503 && MenuPG == 0x40100 && MenuView == 0xE && CSVKeys == 0x2BF2,
              "default words of the settings file");
}  // namespace SettingsDefault
