#pragma once
// The definition of the opaque TlsServerConfig, shared by the listener's translation units only.
#include <boost/asio/ssl/context.hpp>

#include "platform/http/server.hpp"

namespace qm::http {

class TlsServerConfig {
 public:
  TlsServerConfig() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
};

}  // namespace qm::http
