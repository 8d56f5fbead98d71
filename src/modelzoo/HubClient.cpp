// Hub answers, error texts and download progress reporters.
#include "zelvio/modelzoo/HubClient.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zelvio/modelzoo/ModelZooSettings.hpp"

namespace zel {
namespace {

constexpr int BarWidth = 50;
constexpr auto JsonPrintInterval = std::chrono::milliseconds(100);

std::string errorMessage(const char* firstLine, const http::Response& response) {
    return fmt::format("{}\nHTTP status code: {}\nCPR error code: {}\nResponse text: {}\n",
                       firstLine,
                       response.status_code,
                       static_cast<std::int32_t>(response.error.code),
                       response.text);
}

void printProgressLine(std::int64_t total, std::int64_t now, const std::string& name) {
    const nlohmann::json line = {{"download_now", now}, {"download_total", total}, {"log_type", "download"}, {"model_name", name}};
    std::cout << line.dump() << std::endl;
}

}  // namespace

std::unique_ptr<http::ProgressCallback> CprCallback::getCprProgressCallback() {
    return std::make_unique<http::ProgressCallback>(
        [this](std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal, std::int64_t uploadNow, std::intptr_t userdata) {
            cprCallback(downloadTotal, downloadNow, uploadTotal, uploadNow, userdata);
            return true;
        },
        0);
}

void PrettyCprCallback::cprCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t, std::int64_t, std::intptr_t) {
    if(finished || downloadTotal <= 0) return;
    const float fraction = static_cast<float>(downloadNow) / static_cast<float>(downloadTotal);
    const float scaled = fraction * static_cast<float>(BarWidth);
    // The fraction of a sane transfer lies in [0, 1]; clamp before converting anything else.
    const int position = scaled >= static_cast<float>(BarWidth) ? BarWidth : (scaled > 0.0f ? static_cast<int>(scaled) : 0);
    std::string bar;
    bar.reserve(BarWidth);
    for(int i = 0; i < BarWidth; ++i) bar += i < position ? '=' : (i == position ? '>' : ' ');
    constexpr float Mebibyte = 1024.0f * 1024.0f;
    std::cout << "\rDownloading " << modelName << " [" << bar << "] " << fmt::format("{:.3f}", fraction * 100.0f) << "% "
              << fmt::format("{:.3f}", static_cast<float>(downloadNow) / Mebibyte) << "/" << fmt::format("{:.3f}", static_cast<float>(downloadTotal) / Mebibyte)
              << " MB";
    if(downloadNow != downloadTotal) {
        std::cout << "\r" << std::flush;
    } else {
        std::cout << std::endl;
        finished = true;
    }
}

JsonCprCallback::~JsonCprCallback() {
    if(lastDownloadTotal != 0) printProgressLine(lastDownloadTotal, lastDownloadNow, modelName);
}

void JsonCprCallback::cprCallback(std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t, std::int64_t, std::intptr_t) {
    const auto now = std::chrono::steady_clock::now();
    if(lastPrintTime == std::chrono::steady_clock::time_point::min() || downloadTotal == 0) lastPrintTime = now;
    if(now - lastPrintTime > JsonPrintInterval || downloadTotal != lastDownloadTotal) {
        printProgressLine(downloadTotal, downloadNow, modelName);
        lastPrintTime = now;
    }
    lastDownloadTotal = downloadTotal;
    lastDownloadNow = downloadNow;
}

std::unique_ptr<CprCallback> getCprCallback(const std::string& format, const std::string& name) {
    std::unique_ptr<CprCallback> callback;
    if(format == "pretty") {
        callback = std::make_unique<PrettyCprCallback>();
    } else if(format == "json") {
        callback = std::make_unique<JsonCprCallback>();
    } else if(format == "none") {
        callback = std::make_unique<NoneCprCallback>();
    } else {
        throw std::runtime_error("Invalid format: " + format);
    }
    callback->modelName = name;
    return callback;
}

std::string getModelDetailsEndpoint(const std::string& modelId) {
    std::string endpoint = modelzoo::getDownloadEndpoint();
    while(!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    const std::string suffix = "/download";
    if(endpoint.size() > 8 && endpoint.compare(endpoint.size() - suffix.size(), suffix.size(), suffix) == 0) endpoint.resize(endpoint.size() - suffix.size());
    return endpoint + "/" + modelId;
}

http::Header makeHubHeaders(const std::string& apiKey) {
    http::Header header{{"Content-Type", "application/json"}};
    if(!apiKey.empty()) header.set("Authorization", "Bearer " + apiKey);
    return header;
}

bool checkIsErrorHub(const http::Response& response) {
    if(response.status_code != 200) return true;
    const auto body = nlohmann::json::parse(response.text);
    return !(body.is_object() && body.contains("hash") && body.contains("download_links"));
}

bool checkIsErrorModelDownload(const http::Response& response) {
    return response.status_code != 200;
}

std::string generateErrorMessageHub(const http::Response& response) {
    return errorMessage("There was an error while sending a request to the Hub", response);
}

std::string generateErrorMessageModelDownload(const http::Response& response) {
    return errorMessage("There was an error while downloading the model", response);
}

std::string getFilenameFromUrl(const std::string& url) {
    const std::string path = url.substr(0, url.find('?'));
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace zel
