// How the relay server's certificate is checked: the trust choice, the store
// of fingerprints remembered on first use, and the text forms of both. They
// live with the relay connection (link/trust.h), which uses them as they are;
// the configuration names them here. Nothing here touches the configuration
// file (ConfigTrustStore in relay.h does).
#pragma once

#include "link/trust.h"

namespace corvane::config {

using link::Fingerprint;
using link::MemoryTrustStore;
using link::PinnedSha256;
using link::ServerTrust;
using link::ServerTrustStore;
using link::TrustOnFirstUse;
using link::WebPki;

using link::canonical_trust_text;
using link::hex_encode_fingerprint;
using link::is_web_pki_keyword;
using link::parse_server_fingerprint;

}  // namespace corvane::config
