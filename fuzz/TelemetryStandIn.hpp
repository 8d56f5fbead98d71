// The capture service of the telemetry fuzz targets: a stand-in on loopback HTTPS that accepts every
// upload, with this process's telemetry pointed at it and its clock sped up.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>

#include "cloud/CloudStandIn.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Oracle.hpp"
#include "zelvio/utility/HttpClient.hpp"

namespace zel {
namespace fuzz {

constexpr char kCapturePath[] = "/capture/";

struct TelemetryStandIn {
    // Optional so that end() removes it: the harness holding the stand-in is never destroyed.
    std::optional<zel::test::ScratchDir> scratch{std::in_place, "zelvio-fuzz-telemetry-standin"};
    std::unique_ptr<zel::test::TestCertificate> certificate;
    std::unique_ptr<zel::test::CloudStandIn> standIn;

    TelemetryStandIn() {
        certificate = std::make_unique<zel::test::TestCertificate>(scratch->path() / "tls");
        standIn = std::make_unique<zel::test::CloudStandIn>(*certificate);
        standIn->script(kCapturePath, {}, {200, "{}"});
        setenv("ZELVIO_CACHE_DIR", (scratch->path() / "cache").c_str(), 1);
        setenv("ZELVIO_CA_BUNDLE", certificate->certificate.c_str(), 1);
        zel::http::setCaBundle(certificate->certificate.string());
        setenv("ZELVIO_TELEMETRY_URL", standIn->base().c_str(), 1);
        unsetenv("ZELVIO_TELEMETRY");
        // One telemetry second lasts a millisecond: flushes every 30 ms, pauses of 5 to 30 ms.
        setenv("ZELVIO_TELEMETRY_TIME_UNIT_MS", "1", 1);
    }

    /// The uploader sends its last batch while the process exits, and the stand-in's server keeps
    /// state of its own in function statics, made at its first request: this makes that request,
    /// and the caller then registers end() with `atexit`, so that it runs before those statics go
    /// (and after the uploader's last batch).
    void warmUp() const {
        zel::http::Session session;
        session.setUrl(standIn->base() + "/warm-up");
        (void)session.Get();
    }

    /// Stops the stand-in and removes its folder (certificate and cache).
    void end() {
        standIn.reset();
        certificate.reset();
        scratch.reset();
    }
};

}  // namespace fuzz
}  // namespace zel
