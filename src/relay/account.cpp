// Until the game integration gives the account identifier, there is no
// account id to announce.
#include "relay/account.h"

std::string account_id() {
    return {};
}
