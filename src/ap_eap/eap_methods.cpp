// EAP server method registry: the Identity method is the only built-in one.
#include "ap/ap.h"

namespace {
bool identity_registered = false;
}

int eap_server_register_methods() {
    identity_registered = true;
    return 0;
}

void eap_server_unregister_methods() { identity_registered = false; }
