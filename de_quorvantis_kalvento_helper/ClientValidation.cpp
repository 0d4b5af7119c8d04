#include "de_quorvantis_kalvento_helper/ClientValidation.h"

#include <memory>

#include "de_quorvantis_kalvento_helper/AuditTokenHack.h"
#include "platform/log/log.h"
#include "platform/security/security.h"

namespace security = platform::security;

namespace {

constexpr const char* kTeamIdentifier = "K8RW3TQ5VJ";
const std::string kRefused = "🛑 NSXPC client does not meet the requirements. ";

std::string requirementText(const std::string& identifier) {
  return std::string("anchor apple generic and identifier ") + "\"" + identifier + "\"" +
         " and certificate leaf[subject.OU] = " + "\"" + kTeamIdentifier + "\"";
}

std::string messageOf(security::Status status) { return security::copyErrorMessage(status).value_or("Unknown error"); }

}  // namespace

const ClientRequirements& ClientRequirements::runtime() {
  static const ClientRequirements requirements{requirementText("de.quorvantis.kalvento"),
                                               requirementText("de.quorvantis.kalvento.helper.installer")};
  return requirements;
}

std::shared_ptr<AdmittedClient> admitClient(const platform::xpc::Peer* connection,
                                            const ClientRequirements& requirements) {
  const std::vector<uint8_t> token = AuditTokenHack::getAuditTokenDataFromNSXPCConnection(connection);

  security::CodeRef secCode;
  if (security::Status status = security::copyGuestWithAuditToken(token, &secCode); status != security::kStatusOK) {
    platform::log::write("🛑 Could not get 'secCode' with the audit token. " + messageOf(status));
    return nullptr;
  }

  std::shared_ptr<const security::Requirement> application;
  std::shared_ptr<const security::Requirement> installer;
  security::Status status = security::createRequirement(requirements.application, &application);
  if (status == security::kStatusOK) status = security::createRequirement(requirements.installer, &installer);
  if (status != security::kStatusOK) {
    platform::log::write("🛑 Unable to create the requirement string. " + messageOf(status));
    return nullptr;
  }

  // Both run, whatever the first says; the executable is read once for both.
  const security::Status applicationStatus = security::checkValidity(*secCode, *application);
  const security::Status installerStatus = security::checkValidity(*secCode, *installer);
  if (applicationStatus != security::kStatusOK && installerStatus != security::kStatusOK) {
    platform::log::write(kRefused + messageOf(applicationStatus));
    platform::log::write(kRefused + messageOf(installerStatus));
    return nullptr;
  }

  // What the hardened runtime would hold on the Mac: no debugger, no code
  // from elsewhere, nobody else of the user reaching into the process.
  auto client = std::make_shared<AdmittedClient>(std::move(secCode));
  if (!client->isStillValid()) return nullptr;
  return client;
}

bool AdmittedClient::isStillValid() const {
  const security::Status status = security::checkGuestIntegrity(*_code);
  if (status == security::kStatusOK) return true;
  platform::log::write(kRefused + messageOf(status));
  return false;
}

bool isValidClient(const platform::xpc::Peer* connection, const ClientRequirements& requirements) {
  return admitClient(connection, requirements) != nullptr;
}
