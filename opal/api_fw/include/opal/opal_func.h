// TCG method status codes as the bridge firmware reports them for a failed Opal request.
//
// A request that fails with sense key 9 and a non-zero additional sense code carries the
// method status in the additional sense code qualifier; the tool logs its text and
// takes the status as the request's result.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"

// Method status codes the tool names.
enum OpalMethodStatus : uint8_t {
    OPAL_STATUS_SUCCESS = 0,
    OPAL_STATUS_NOT_AUTHORIZED = 1,
    OPAL_STATUS_SP_BUSY = 3,
    OPAL_STATUS_SP_FAILED = 4,
    OPAL_STATUS_SP_DISABLED = 5,
    OPAL_STATUS_SP_FROZEN = 6,
    OPAL_STATUS_NO_SESSIONS_AVAILABLE = 7,
    OPAL_STATUS_UNIQUENESS_CONFLICT = 8,
    OPAL_STATUS_INSUFFICIENT_SPACE = 9,
    OPAL_STATUS_INSUFFICIENT_ROWS = 10,
    OPAL_STATUS_INVALID_PARAMETER = 12,
    OPAL_STATUS_TPER_MALFUNCTION = 15,
    OPAL_STATUS_TRANSACTION_FAILURE = 16,
    OPAL_STATUS_RESPONSE_OVERFLOW = 17,
    OPAL_STATUS_AUTHORITY_LOCKED_OUT = 18,
    OPAL_STATUS_FAIL = 63,
};

// The text of a method status ("Not have authorization.", ...); null for a status the
// tool has no text for.
const char* opal_method_status_text(uint8_t status);

// The method status carried by 32 bytes of sense data (fixed or descriptor format), or
// 0 when the sense data carries none.
uint8_t opal_method_status_from_sense(const uint8_t* sense);

// Logs the text of a non-zero method status at LOG_CRITICAL ("Failed. %s"); a status
// without a text is logged with its number.
void print_opal_method_status_code_msg(uint8_t status);
