//===- IRLog.h - Log lines of the IR layer --------------------------------===//
//
// The IR and the tensor buffers log through the compiler's log records.
//
//===----------------------------------------------------------------------===//
#ifndef QELVC_IR_LIB_IRLOG_H
#define QELVC_IR_LIB_IRLOG_H

#include <qelv/Logging.h>

#define QELV_IR_LOG_E(...) QELV_LOG_E(__VA_ARGS__)
#define QELV_IR_LOG_W(...) QELV_LOG_W(__VA_ARGS__)
#define QELV_IR_LOG_D(...) QELV_LOG_D(__VA_ARGS__)

#endif
