#pragma once

#include <string>

#include "base/Outcome.h"

namespace trevasse::oauth {

// Where a mail connection gets the access token it logs on with.
class AccessTokens {
 public:
  virtual ~AccessTokens() = default;
  // A token that is good for a while yet, renewed first when it is not.
  virtual base::Outcome current(std::string& token) = 0;
  // A new token after the mail server refused `refused`.
  virtual base::Outcome renewed(const std::string& refused, std::string& token) = 0;
};

}  // namespace trevasse::oauth
