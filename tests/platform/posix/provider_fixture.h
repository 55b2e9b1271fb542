// The fixture of the POSIX provider's suites (provider_test.cpp,
// keystream_test.cpp): a context on the default container of a key store of
// the test's own, taken with the layer's faults reset, and nothing of the
// provider left open at the end.
#pragma once

#include "platform/platform.h"
#include "platform/testing/testing.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <ios>

namespace morva::test {

class ProviderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        morva::testing::ResetFaults();
        ASSERT_TRUE(CryptAcquireContextW(&m_prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
            << std::hex << GetLastError();
    }
    void TearDown() override
    {
        EXPECT_TRUE(CryptReleaseContext(m_prov, 0));
        const morva::testing::OpenObjects none{};
        EXPECT_EQ(morva::testing::OpenCount(), none) << "a test left a key, hash or context open";
    }

    HCRYPTPROV m_prov = 0;
    TempDir m_dir;
    KeyStoreHome m_home{m_dir.Path()};
};

}  // namespace morva::test
