/* The C interface of the device runtime library as the package binds it:
 * 11 records, the query codes, init flags and return codes, and 22 functions.
 * The emulated device beside it implements this interface for the tests. */
#ifndef QELV_EMULATED_QELV_API_H
#define QELV_EMULATED_QELV_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default visibility keeps the marked functions exported even when the library is built with
   hidden visibility, so callers can still look them up by name. */
#define QELV_API __attribute__((visibility("default")))

/* Success is zero and each failure is negative, so no error code coincides with a count or length
   of zero or more. */
enum {
  QELV_SUCC = 0,
  QELV_ERR_FAIL = -1,
  QELV_ERR_TIMEOUT = -2,
  QELV_ERR_DEVICE_UNAVAILABLE = -3,
  QELV_ERR_MALLOC_FAIL = -4,
  QELV_ERR_PARAM_INVALID = -5,
  QELV_ERR_MODEL_INVALID = -6,
  QELV_ERR_CTX_INVALID = -7,
  QELV_ERR_INPUT_INVALID = -8,
  QELV_ERR_OUTPUT_INVALID = -9,
  QELV_ERR_DEVICE_UNMATCH = -10,
  QELV_ERR_INCOMPATILE_PRE_COMPILE_MODEL = -11,
};

/* Values for the cmd argument of qelv_query. Its info argument is a void pointer, so the compiler
   cannot check that buffer and size fit the code; the caller has to match them. */
enum {
  QELV_QUERY_IN_OUT_NUM = 0,
  QELV_QUERY_INPUT_ATTR = 1,
  QELV_QUERY_OUTPUT_ATTR = 2,
  QELV_QUERY_PERF_DETAIL = 3,
  QELV_QUERY_PERF_RUN = 4,
  QELV_QUERY_SDK_VERSION = 5,
};

/* Zero sets no bit, so a bitwise and cannot detect this value; it is the case where neither 0x1
   nor 0x2 is set. The nonzero flags combine with or: 0x2 and 0x8 give 0xA. */
#define QELV_FLAG_PRIOR_HIGH 0x0u
#define QELV_FLAG_PRIOR_MEDIUM 0x1u
#define QELV_FLAG_PRIOR_LOW 0x2u
#define QELV_FLAG_ASYNC_MASK 0x4u
#define QELV_FLAG_COLLECT_PERF_MASK 0x8u
#define QELV_FLAG_LOAD_MODEL_IN_NPU 0x10u
#define QELV_FLAG_PRIV_DUMP_NEED_QUANT 0x10000000u
#define QELV_FLAG_PRIV_DUMP_FEATURE 0x20000000u
/* Adding equals a bitwise or here because the two bits differ: 0x20000000 + 0x10000000 =
   0x30000000. */
#define QELV_FLAG_PRIV_DUMP_FEATURE_QUANT (QELV_FLAG_PRIV_DUMP_FEATURE + QELV_FLAG_PRIV_DUMP_NEED_QUANT)
#define QELV_FLAG_PRIV_QELV_PRECOMPILE_MASK 0x40000000u
#define QELV_FLAG_PRIV_COLLECT_MEMPROFILE_MASK 0x80000000u

/* Tensor type codes and layout codes. */
enum {
  /* Codes count up from zero, FLOAT32 being 0 and BOOL 9, so a name inserted in the middle would
     renumber those after it. */
  QELV_TENSOR_FLOAT32 = 0, QELV_TENSOR_FLOAT16, QELV_TENSOR_INT8, QELV_TENSOR_UINT8, QELV_TENSOR_INT16,
  QELV_TENSOR_UINT16, QELV_TENSOR_INT32, QELV_TENSOR_UINT32, QELV_TENSOR_INT64, QELV_TENSOR_BOOL,
};
enum { QELV_TENSOR_NCHW = 0, QELV_TENSOR_NHWC = 1 };

typedef struct { char* device_id; } QELVDevInitExtend;
typedef struct { unsigned long long qelv_context; uint8_t reserved[128]; } QELVRtInitExtend;
typedef struct {
  unsigned int index; void* buf; unsigned int size; unsigned int pass_through; int type; int fmt;
} QELVInput;
typedef struct { unsigned long long frame_id; int non_block; int timeout_ms; int fence_fd; } QELVRunExtend;
typedef struct { unsigned long long frame_id; } QELVOutputExtend;
/* Two padding bytes follow the one-byte flags so that index is aligned at offset 4; a binding in
   another language must reproduce that gap. */
typedef struct { uint8_t want_float; uint8_t is_prealloc; unsigned int index; void* buf; unsigned int size; } QELVOutput;
typedef struct { unsigned int n_input; unsigned int n_output; } QELVInputOutputNum;
typedef struct { char* perf_data; unsigned long long data_len; } QELVPerfDetail;
typedef struct { long long run_duration; } QELVPerfRun;
typedef struct { char* dump_path; unsigned long long path_len; } QELVDumpDetail;
typedef struct {
  uint32_t index; uint32_t n_dims; uint32_t dims[16]; char name[256]; uint32_t n_elems; uint32_t size;
  /* The preceding fields place fmt at offset 336. The single byte fl at 348 is followed by three
     padding bytes, which puts zp at 352. */
  int fmt; int type; int qnt_type; int8_t fl; uint32_t zp; float scale; uint32_t w_stride;
  uint32_t stride_with_stride; uint8_t pass_through; uint32_t h_stride;
} QELVTensorAttr;

/* The handle is a plain integer. The two init functions take its address, while the other calls
   take it by value. */
typedef unsigned long long qelv_context;

QELV_API int qelv_init(qelv_context* ctx, void* model, unsigned int size, unsigned int flag, QELVRtInitExtend* ext);
QELV_API int qelv_destroy(qelv_context ctx);
QELV_API int qelv_query(qelv_context ctx, int cmd, void* info, unsigned int size);
QELV_API int qelv_inputs_set(qelv_context ctx, unsigned int n, QELVInput inputs[]);
QELV_API int qelv_run(qelv_context ctx, QELVRunExtend* ext);
QELV_API int qelv_outputs_get(qelv_context ctx, unsigned int n, QELVOutput outputs[], QELVOutputExtend* ext);
QELV_API int qelv_outputs_release(qelv_context ctx, unsigned int n, QELVOutput outputs[]);
QELV_API int qelv_set_core_mask(qelv_context ctx, unsigned int mask);
QELV_API int qelv_get_output_num(qelv_context ctx);
QELV_API int qelv_query_output_size(qelv_context ctx, int index);
QELV_API int qelv_get_output(qelv_context ctx, int index, char* buf, int size);
/* The width of long follows the platform, 8 bytes on 64-bit Linux and 4 on 32-bit, so a binding
   must declare it as C long, not as a fixed width. */
QELV_API long qelv_get_run_time(qelv_context ctx);
QELV_API long qelv_get_run_perf_detail_len(qelv_context ctx);
QELV_API int qelv_get_run_perf_detail(qelv_context ctx, char* buf, long size);
QELV_API long qelv_get_memory_detail_len(qelv_context ctx);
QELV_API int qelv_get_memory_detail(qelv_context ctx, char* buf, long size);
QELV_API int qelv_init2(qelv_context* ctx, void* model, unsigned int size, unsigned int flag, QELVRtInitExtend* ext,
                        QELVDevInitExtend* dev);
QELV_API long qelv_get_qelv_precompile_len(qelv_context ctx);
QELV_API int qelv_get_qelv_precompile(qelv_context ctx, char* buf, long size);
QELV_API long qelv_get_dump_path_len(qelv_context ctx);
QELV_API int qelv_get_qelv_dump_path(qelv_context ctx, char* buf, long size);
/* Both lengths are passed by address, so the call can read and write them, unlike the by-value
   sizes above. */
QELV_API int qelv_get_sdk_version(qelv_context ctx, char* api_ver, int* api_len, char* drv_ver, int* drv_len);

#ifdef __cplusplus
}
#endif

#endif
