#include "qfwupdatedata.h"

void register_qfwupdatedata_meta_type() { qRegisterMetaType<QFwUpdateData>("QFwUpdateData"); }
