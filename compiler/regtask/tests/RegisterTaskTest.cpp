#include <qelv/regtask/QELVRegisterTask.h>
#include <gtest/gtest.h>
TEST(RegisterTask, Placeholder) { EXPECT_TRUE(qelv::createRegisterTask("v2", true) != nullptr); }
