// The "opal" field of a scenario's bridges: a simulated Opal drive behind the bridge.
#pragma once

#include "simstation.h"

namespace station {

// Reads "opal" (an object, or true / false for a default drive with or without Opal),
// makes the drive and puts it behind the bridge once the bridge exists.
BridgeExtension opal_bridge_extension();

}  // namespace station
