// What a checkup is, and the advice texts that failing checkups give.
#pragma once

#include <functional>
#include <string>

namespace zarvo::cli::doctor {

// A checkup prints its findings and gives whether it passed and, when it
// did not, what the user should do.
struct CheckupResult {
  bool passed = false;
  std::string advice;  // empty when passed
};
using Checkup = std::function<CheckupResult()>;

inline CheckupResult Passed() { return {true, ""}; }
inline CheckupResult Failed(std::string advice) { return {false, std::move(advice)}; }

// A row of the doctor's table: the name shown, and the checkup.
struct CheckupEntry {
  std::string name;
  Checkup run;
};

// The advice texts, built from the deployment's settings (the web
// application of the default region, the support address).
std::string adviceReinstall();        // reinstall from the web application's host
std::string adviceRegistrationKey();  // register with the onboarding registration key
std::string adviceRerun();            // re-run the doctor
std::string adviceContactSupport();   // the service did not respond as it should
std::string adviceUpdate();           // update --auto
std::string adviceRestart();          // stop then start
std::string adviceUnexpected();       // unexpected error, contact support
std::string adviceRegisterSecret();   // register with the secret of the unmonitored tab

}  // namespace zarvo::cli::doctor
