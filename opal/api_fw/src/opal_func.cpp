#include "opal/opal_func.h"

#include "bridge/logger.h"

const char* opal_method_status_text(uint8_t status)
{
    switch (status) {
    case OPAL_STATUS_NOT_AUTHORIZED:
        return "Not have authorization.";
    case OPAL_STATUS_SP_BUSY:
        return "SP is busy.";
    case OPAL_STATUS_SP_FAILED:
        return "SP in fail life cycle state.";
    case OPAL_STATUS_SP_DISABLED:
        return "SP in IssuedDisabled state.";
    case OPAL_STATUS_SP_FROZEN:
        return "SP in Frozen state";
    case OPAL_STATUS_NO_SESSIONS_AVAILABLE:
        return "No concurrent sessions available.";
    case OPAL_STATUS_UNIQUENESS_CONFLICT:
        return "Object's uniqueness conflict.";
    case OPAL_STATUS_INSUFFICIENT_SPACE:
        return "Insufficient space.";
    case OPAL_STATUS_INSUFFICIENT_ROWS:
        return "Insufficient rows.";
    case OPAL_STATUS_INVALID_PARAMETER:
        return "Invalid parameter.";
    case OPAL_STATUS_TPER_MALFUNCTION:
        return "TPer malfunction.";
    case OPAL_STATUS_TRANSACTION_FAILURE:
        return "Transaction failure.";
    case OPAL_STATUS_RESPONSE_OVERFLOW:
        return "Response overflow.";
    case OPAL_STATUS_AUTHORITY_LOCKED_OUT:
        return "Authority locked out.";
    case OPAL_STATUS_FAIL:
        return "Failed.";
    default:
        return nullptr;
    }
}

uint8_t opal_method_status_from_sense(const uint8_t* sense)
{
    if (!sense)
        return 0;
    const uint8_t response = sense[0] & 0x7F;
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    if (response == 0x70 || response == 0x71) {  // fixed format
        key = sense[2] & 0x0F;
        asc = sense[12];
        ascq = sense[13];
    } else if (response == 0x72 || response == 0x73) {  // descriptor format
        key = sense[1] & 0x0F;
        asc = sense[2];
        ascq = sense[3];
    }
    return key == OPAL_SENSE_KEY_METHOD && asc != 0 ? ascq : 0;
}

BRIDGEMP_LOG_SOURCE(kPrintOpalMethodStatusCodeMsgSource, "print_opal_method_status_code_msg");
void print_opal_method_status_code_msg(uint8_t status)
{
    if (status == 0)
        return;
    if (const char* text = opal_method_status_text(status))
        LOG_AT(LOG_CRITICAL, kPrintOpalMethodStatusCodeMsgSource, "Failed. %s", text);
    else
        LOG_AT(LOG_CRITICAL, kPrintOpalMethodStatusCodeMsgSource, "Failed. Unknown method status %d.", status);
}
