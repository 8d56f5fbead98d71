// What the cloud tests share: a fresh folder with a throw-away certificate, the stand-in, and the
// library log captured in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "cloud/CloudStandIn.hpp"
#include "nnarchive/ArchiveFixtures.hpp"
#include "nnarchive/HubStandIn.hpp"
#include "support/Wait.hpp"
#include "zelvio/utility/HttpClient.hpp"
#include "zelvio/utility/Logging.hpp"

namespace zel {
namespace test {

/// Every line the library logs from now on, at debug level and above. The sink keeps its own text,
/// so lines logged after the capture is gone (threads still running at exit) find a live sink.
class LogCapture {
   public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        sink_->set_pattern("%l %v");
        auto& logger = Logging::getInstance().logger;
        logger.sinks().push_back(sink_);
        logger.set_level(spdlog::level::debug);
    }
    std::string text() const {
        return sink_->text();
    }
    /// The lines holding `part`, in order.
    std::vector<std::string> lines(const std::string& part) const {
        std::vector<std::string> found;
        std::istringstream in(text());
        std::string line;
        while(std::getline(in, line)) {
            if(line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

   private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
       public:
        std::string text() {
            const std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }

       protected:
        void sink_it_(const spdlog::details::log_msg& message) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(message, formatted);
            text_.append(formatted.data(), formatted.size());
        }
        void flush_() override {}

       private:
        std::string text_;
    };
    std::shared_ptr<Sink> sink_;
};

class CloudTest : public ::testing::Test {
   protected:
    void SetUp() override {
        certificate = std::make_unique<TestCertificate>(dir.path() / "tls");
        standIn = std::make_unique<CloudStandIn>(*certificate);
        cache = dir.path() / "cache";
        setenv("ZELVIO_CACHE_DIR", cache.c_str(), 1);
        // The helper processes verify the stand-in through the same bundle.
        setenv("ZELVIO_CA_BUNDLE", certificate->certificate.c_str(), 1);
        http::setCaBundle(certificate->certificate.string());
    }

    TempDir dir;
    std::unique_ptr<TestCertificate> certificate;
    std::unique_ptr<CloudStandIn> standIn;
    std::filesystem::path cache;
};

}  // namespace test
}  // namespace zel
