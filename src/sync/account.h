// Sign-in and sign-out: turning an address and a password into the device token, and giving
// the token back.
//
// The sync folder belongs to one account: once a profile is stored, sign-in accepts only that
// account's address. Sign-out keeps the profile and the whole store. Both answer the status as
// the page shows it.
//
// Both run on their caller's thread (the command thread, or the tray item's short thread for
// sign-out). The request is made with no lock held; the status lock is held only while the
// change is applied, and the folder icon is painted after it is released. Neither the password
// nor the token is ever logged.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "state/status.h"

namespace cloud {

inline constexpr char kFieldsRequired[] = "Email and password are required";
inline constexpr char kOtherAccount[] = "This folder already belongs to another MERIDALE account";

// Signs this computer in: "login" with the trimmed, lower-cased address, the password as typed
// and the computer's name; then the token file (mode 0600, put in place by a rename), the
// profile, the status (signed in, "syncing") and a sync pass. Fails, changing nothing, on empty
// fields, another account's stored profile (no request is sent), any failed or unreadable
// reply, and a token that is not 64 visible ASCII characters; fails with the support folder's
// or the file system's text when the token cannot be written, and with the store's text when
// the profile cannot be stored (the token file is then removed again).
Result<DesktopStatus> sign_in(const std::string& email, const std::string& password);

// The "logout" request with the stored token (20 s, the client's default limit); every outcome
// is ignored, and without a token nothing is sent. The token file is left as it is.
void give_back_token();

// Gives the token back ("logout", every outcome ignored; no request without a token), deletes
// the token file, resets the status to signed out (keeping the account's email, name and plan,
// the folder, the share notice and the progress) and paints the sync folder "plain".
DesktopStatus sign_out();

// The name the service lists this computer under: the platform's device name, else the
// COMPUTERNAME environment variable (valid UTF-8, trimmed, not empty), else "Mac".
std::string computer_name();
// The same chain from a given platform answer.
std::string computer_name(const std::optional<std::string>& platform_name);

}  // namespace cloud
