// The calls of platform/servicemanagement against recording services: each
// authorization goes back to the services that issued it, exactly once.
#include "platform/servicemanagement/servicemanagement.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/servicemanagement/privileged_services.h"

namespace {

namespace sm = platform::servicemanagement;
namespace cf = platform::cf;

// Records every call to the privileged services. References are numbered 1, 2 and onward as
// creations succeed, frees and blessings are logged, and answer sets the status of later
// creations.
class RecordingServices final : public sm::PrivilegedServices {
 public:
  sm::AuthorizationStatus createAuthorization(const std::vector<std::string>& rights, sm::AuthorizationFlags flags,
                                              sm::AuthorizationReference* reference) override {
    created.push_back({rights, flags});
    // A reference is handed out only when answer is zero, and a refused creation leaves *reference
    // untouched.
    if (!answer) *reference = ++last;
    return answer;
  }
  sm::AuthorizationStatus freeAuthorization(sm::AuthorizationReference reference, sm::AuthorizationFlags) override {
    freed.push_back(reference);
    return sm::kAuthorizationSuccess;
  }
  std::optional<sm::BlessError> jobBless(sm::Domain, const std::string& label,
                                         sm::AuthorizationReference authorization) override {
    blessed.push_back({label, authorization});
    return std::nullopt;
  }
  std::optional<cf::Dictionary> runScriptWithAdministratorPrivileges(const std::filesystem::path&) override {
    return std::nullopt;
  }

  sm::AuthorizationStatus answer = sm::kAuthorizationSuccess;
  sm::AuthorizationReference last = 0;
  std::vector<std::pair<std::vector<std::string>, sm::AuthorizationFlags>> created;
  std::vector<sm::AuthorizationReference> freed;
  std::vector<std::pair<std::string, sm::AuthorizationReference>> blessed;
};

class ServiceManagementTest : public ::testing::Test {
 protected:
  // Each test installs its own recorder and removes it afterwards, so later tests do not reach it.
  ServiceManagementTest() { sm::setPrivilegedServices(services); }
  ~ServiceManagementTest() override { sm::setPrivilegedServices(nullptr); }

  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
};

// The second create is given the held reference 1. It ends holding reference 2, which jobBless
// then receives, and reference 1 has been freed.
TEST_F(ServiceManagementTest, CreatingIntoAHeldReferenceFreesTheOldOne) {
  sm::AuthorizationRef authorization;
  ASSERT_EQ(sm::authorizationCreate(nullptr, sm::kAuthorizationFlagPreAuthorize, &authorization),
            sm::kAuthorizationSuccess);
  const sm::AuthorizationRights rights{{std::string(sm::kSMRightBlessPrivilegedHelper), 0}};
  ASSERT_EQ(sm::authorizationCreate(&rights, sm::kAuthorizationFlagExtendRights, &authorization),
            sm::kAuthorizationSuccess);
  EXPECT_EQ(services->freed, std::vector<sm::AuthorizationReference>{1});
  EXPECT_EQ(services->created.back().first, std::vector<std::string>{"com.apple.ServiceManagement.blesshelper"});

  EXPECT_FALSE(sm::jobBless(sm::Domain::systemLaunchd, "de.quorvantis.kalvento.helper", authorization));
  ASSERT_EQ(services->blessed.size(), 1u);
  EXPECT_EQ(services->blessed[0].second, 2u);

  // Freeing empties the reference, so a second free is refused and never reaches the services;
  // only 1 and 2 are ever freed.
  EXPECT_EQ(sm::authorizationFree(authorization, 0), sm::kAuthorizationSuccess);
  EXPECT_FALSE(authorization);
  EXPECT_EQ(sm::authorizationFree(authorization, 0), sm::kAuthorizationInvalidReference);
  EXPECT_EQ(services->freed, (std::vector<sm::AuthorizationReference>{1, 2}));
}

TEST_F(ServiceManagementTest, AReferenceNeverFreedIsFreedWithItsLastCopy) {
  {
    sm::AuthorizationRef authorization;
    ASSERT_EQ(sm::authorizationCreate(nullptr, 0, &authorization), sm::kAuthorizationSuccess);
    // The copy keeps the reference alive after the original is reset, and it is freed only when
    // the copy leaves the block.
    sm::AuthorizationRef copy = authorization;
    authorization.reset();
    EXPECT_TRUE(services->freed.empty());
  }
  EXPECT_EQ(services->freed, std::vector<sm::AuthorizationReference>{1});
}

TEST_F(ServiceManagementTest, AFailedCreateLeavesNoReference) {
  sm::AuthorizationRef authorization;
  ASSERT_EQ(sm::authorizationCreate(nullptr, 0, &authorization), sm::kAuthorizationSuccess);
  // A refused create still frees the reference held before and leaves authorization empty.
  services->answer = sm::kAuthorizationDenied;
  EXPECT_EQ(sm::authorizationCreate(nullptr, sm::kAuthorizationFlagExtendRights, &authorization),
            sm::kAuthorizationDenied);
  EXPECT_FALSE(authorization);
  EXPECT_EQ(services->freed, std::vector<sm::AuthorizationReference>{1});

  // Without an authorization there is nothing to ask the services.
  const auto error = sm::jobBless(sm::Domain::systemLaunchd, "de.quorvantis.kalvento.helper", authorization);
  // jobBless with an empty authorization fails with authorizationFailure, and the services are
  // never called.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, sm::BlessErrorCode::authorizationFailure);
  EXPECT_TRUE(services->blessed.empty());
}

TEST_F(ServiceManagementTest, UnknownFlagsAreRefusedBeforeAsking) {
  sm::AuthorizationRef authorization;
  // Bit 20 is outside the known flags, so the call fails before createAuthorization is reached.
  EXPECT_EQ(sm::authorizationCreate(nullptr, 1u << 20, &authorization), sm::kAuthorizationInvalidFlags);
  EXPECT_TRUE(services->created.empty());
}

}  // namespace
