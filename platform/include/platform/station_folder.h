// The station folder of an installed program. The installer records, under
// HKLM\Software\bridgemp, the program folder ("InstallDir") and the station folder
// ("StationFolder") where bridgemp keeps bridgemp.ini, log.txt, csv_log and its journal.
// A program that runs from the recorded program folder works in the recorded station
// folder however it was started (Start menu, a pinned icon, a scheduled task that starts
// in System32); any other copy (the zip, a build folder) keeps the folder it is started in.
#pragma once

#include <string>

namespace platform {

// What the installer recorded; both empty when nothing is installed (and off Windows).
struct StationRecord {
    std::string install_dir;
    std::string station_dir;
};

// Whether two Windows folder paths are the same text as paths: either separator, no
// trailing separator, letters compared without case.
bool same_windows_folder(const std::string& a, const std::string& b);

// The station folder for a program that runs from program_dir: the recorded one when
// program_dir is the recorded program folder, "" otherwise.
std::string station_folder_for(const std::string& program_dir, const StationRecord& record);

// Makes folder (made when missing) the working directory and checks that a file can be
// written there. Returns "" when it did, else why not; the working directory then stays
// as it was.
std::string use_station_folder(const std::string& folder);

// The outcome of enter_station_folder.
struct StationStart {
    std::string folder;   // the recorded station folder that applies to this program, "" for none
    std::string problem;  // a message naming the folder when it could not be used, "" otherwise
};

// At the start of a program: when the program runs from the program folder the installer
// recorded, makes the recorded station folder its working directory. A station folder that
// cannot be used leaves the working directory as it is and comes back as the problem, in
// words for the operator. Does nothing off Windows.
StationStart enter_station_folder();

// The installer's record of this system (HKLM\Software\bridgemp, 64-bit view); empty off Windows.
StationRecord read_station_record();

// The folder of the running program's own file, in its long form; "" off Windows.
std::string program_folder();

}  // namespace platform
