/*
 * Wires the service in dependency order: the listener opens first because the App is built with
 * its host and port.
 */
#include "app/service/service.h"

namespace kelvane {

Status Service::serve() {
  return server_->serve([app = app_.get()](Request& req) { return handle(*app, req); });
}

Result<std::unique_ptr<Service>> openService(Store& store, Fetcher* fetch, ServiceOptions options) {
  auto server = Server::listenLoopback(options.limits);
  if (!server) return std::unexpected(server.error());
  auto app = newApp(store, fetch, (*server)->host(), options.pages, std::move(options.pairing));
  // Moving the unique_ptr into the Service keeps the same Server object, so this pointer stays
  // valid.
  Server* raw = server->get();
  app->setShutdown([raw] { raw->close(); });
  return std::make_unique<Service>(std::move(*server), std::move(app));
}

}  // namespace kelvane
