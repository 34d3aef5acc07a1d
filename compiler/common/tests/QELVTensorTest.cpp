//===- QELVTensorTest.cpp - Who frees a tensor's buffer -------------------===//
//
// A tensor that allocated its buffer frees it once, whatever its size says
// by then: a buffer of no bytes, a size cleared by a caller that marks the
// tensor empty (an omitted initializer) and a release before the
// destructor's. The heap's bytes in use are counted around many such
// tensors, and the sanitizer build reports a block lost or freed twice.
//
//===----------------------------------------------------------------------===//
#include <qelv/QELVTensor.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace qelv;

namespace {

/// The heap's bytes in use now.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct Life {
  const char* name;
  std::function<void(QELVTensor&)> run;
};

} // namespace

TEST(QELVTensor, AnOwnedBufferIsFreedOnceWhateverItsSize) {
  const Life lives[] = {
      {"a buffer of no bytes", [](QELVTensor& t) { ASSERT_EQ(0, t.allocate(0, kCpuMemory, 0)); }},
      {"resized to no bytes", [](QELVTensor& t) { ASSERT_EQ(0, t.resize(0)); }},
      {"its size cleared after allocating",
       [](QELVTensor& t) {
         ASSERT_EQ(0, t.allocate(96, kCpuMemory, 0));
         t.size = 0;
       }},
      {"allocated again after its size was cleared",
       [](QELVTensor& t) {
         ASSERT_EQ(0, t.allocate(96, kCpuMemory, 0));
         t.size = 0;
         ASSERT_EQ(0, t.allocate(64, kCpuMemory, 0));
       }},
      {"released before the destructor",
       [](QELVTensor& t) {
         ASSERT_EQ(0, t.allocate(96, kCpuMemory, 0));
         t.release();
         EXPECT_EQ(nullptr, t.bytes());
         t.release();
       }},
      {"a block of no bytes released before the destructor",
       [](QELVTensor& t) {
         ASSERT_EQ(0, t.allocate(0, kCpuMemory, 0));
         t.release();
       }},
      // The sound neighbours: a buffer that is not its own is never freed.
      {"a buffer it does not own",
       [](QELVTensor& t) {
         static uint8_t s_Bytes[32];
         ASSERT_EQ(0, t.attachBuffer(s_Bytes, sizeof s_Bytes, 0, kCpuMemory, 0));
         t.size = 0;
         t.release();
       }},
      {"a buffer of some bytes", [](QELVTensor& t) { ASSERT_EQ(0, t.resize(96)); }},
  };
  for (const Life& life : lives) {
    SCOPED_TRACE(life.name);
    // Warm the allocator's own bookkeeping before counting.
    { QELVTensor t; life.run(t); }
    const size_t before = heapInUse();
    for (int i = 0; i < 2000; ++i) {
      auto t = std::make_unique<QELVTensor>();
      life.run(*t);
      if (::testing::Test::HasFatalFailure())
        return;
    }
    const size_t after = heapInUse();
    EXPECT_LT(after, before + 4096) << "bytes in use grew from " << before << " to " << after;
  }
}

TEST(QELVTensor, AReleasedTensorKeepsTheSizeItWasGiven) {
  // An initializer whose bytes were handed elsewhere keeps its size: a size
  // of 0 is what marks an omitted input.
  QELVTensor t;
  ASSERT_EQ(0, t.allocate(40, kCpuMemory, 0));
  t.release();
  EXPECT_EQ(nullptr, t.bytes());
  EXPECT_EQ(40u, t.size);
  EXPECT_EQ(0, t.allocate(8, kCpuMemory, 0));
  EXPECT_NE(nullptr, t.bytes());
  EXPECT_EQ(8u, t.size);
}
