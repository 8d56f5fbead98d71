// The JSON form of a QEL2 device's crash reports: the device's reply to "getCrashDump" and the
// crash_reports.json member of a crash-dump archive.
#include <cmath>
#include <limits>
#include <type_traits>

#include "zelvio/device/CrashDump.hpp"
#include "zelvio/utility/CheckedJson.hpp"

namespace zel {

namespace {

using json = nlohmann::json;
using Report = CrashDumpQEL2::CrashReport;
using ErrorSourceInfo = Report::ErrorSourceInfo;
using ThreadCallstack = Report::ThreadCallstack;

// Numbers keep the JSON library's own conversion (integers narrowed to the field's width; the 32-bit
// fields also take a boolean), except that a floating value is truncated only when the result fits
// the field: converting one that does not would be undefined, so it is refused with the key named.
template <typename T, bool = std::is_enum_v<T>>
struct IntegerOf {
    using type = T;
};
template <typename T>
struct IntegerOf<T, true> {
    using type = std::underlying_type_t<T>;
};

template <typename T>
void readNumber(const json& object, const char* key, T& out) {
    const json& value = object.at(key);
    if(value.is_number_float()) {
        using I = typename IntegerOf<T>::type;
        using Limits = std::numeric_limits<I>;
        const double number = std::trunc(value.get<double>());
        const double upper = std::ldexp(1.0, Limits::digits);
        const double lower = Limits::is_signed ? -upper : 0.0;
        if(!(number >= lower && number < upper)) utility::detail::throwJsonRange(key, value, utility::detail::integerDescription<I>());
        out = static_cast<T>(static_cast<I>(number));
        return;
    }
    value.get_to(out);
}

void readText(const json& object, const char* key, std::string& out) {
    object.at(key).get_to(out);
}

// A list is replaced only once every element has been read.
template <typename T>
void readList(const json& object, const char* key, std::vector<T>& out) {
    const json& value = object.at(key);
    if(!value.is_array()) throw json::type_error::create(302, std::string("type must be array, but is ") + value.type_name(), &value);
    std::vector<T> list;
    list.reserve(value.size());
    for(const auto& element : value) list.push_back(element.get<T>());
    out = std::move(list);
}

// Every record is an object; `at` on anything else fails with the library's type error.
void requireObject(const json& j) {
    if(!j.is_object()) throw json::type_error::create(304, std::string("cannot use at() with ") + j.type_name(), &j);
}

}  // namespace

void to_json(json& j, const ThreadCallstack::CallstackContext& frame) {
    j = json::object();
    j["callSite"] = frame.callSite;
    j["calledTarget"] = frame.calledTarget;
    j["framePointer"] = frame.framePointer;
    j["context"] = frame.context;
}

void from_json(const json& j, ThreadCallstack::CallstackContext& frame) {
    requireObject(j);
    readNumber(j, "callSite", frame.callSite);
    readNumber(j, "calledTarget", frame.calledTarget);
    readNumber(j, "framePointer", frame.framePointer);
    readText(j, "context", frame.context);
}

void to_json(json& j, const ThreadCallstack& thread) {
    j = json::object();
    j["threadId"] = thread.threadId;
    j["threadName"] = thread.threadName;
    j["threadStatus"] = thread.threadStatus;
    j["stackBottom"] = thread.stackBottom;
    j["stackTop"] = thread.stackTop;
    j["stackPointer"] = thread.stackPointer;
    j["instructionPointer"] = thread.instructionPointer;
    j["callStack"] = json::array();
    for(const auto& frame : thread.callStack) j["callStack"].push_back(frame);
}

void from_json(const json& j, ThreadCallstack& thread) {
    requireObject(j);
    readNumber(j, "threadId", thread.threadId);
    readText(j, "threadName", thread.threadName);
    readText(j, "threadStatus", thread.threadStatus);
    readNumber(j, "stackBottom", thread.stackBottom);
    readNumber(j, "stackTop", thread.stackTop);
    readNumber(j, "stackPointer", thread.stackPointer);
    readNumber(j, "instructionPointer", thread.instructionPointer);
    readList(j, "callStack", thread.callStack);
}

void to_json(json& j, const ErrorSourceInfo::AssertContext& context) {
    j = json::object();
    j["fileName"] = context.fileName;
    j["functionName"] = context.functionName;
    j["line"] = context.line;
}

void from_json(const json& j, ErrorSourceInfo::AssertContext& context) {
    requireObject(j);
    readText(j, "fileName", context.fileName);
    readText(j, "functionName", context.functionName);
    readNumber(j, "line", context.line);
}

void to_json(json& j, const ErrorSourceInfo::TrapContext& context) {
    j = json::object();
    j["trapNumber"] = context.trapNumber;
    j["trapAddress"] = context.trapAddress;
    j["trapName"] = context.trapName;
}

void from_json(const json& j, ErrorSourceInfo::TrapContext& context) {
    requireObject(j);
    readNumber(j, "trapNumber", context.trapNumber);
    readNumber(j, "trapAddress", context.trapAddress);
    readText(j, "trapName", context.trapName);
}

void to_json(json& j, const ErrorSourceInfo& info) {
    j = json::object();
    j["assertContext"] = info.assertContext;
    j["trapContext"] = info.trapContext;
    j["errorId"] = info.errorId;
}

void from_json(const json& j, ErrorSourceInfo& info) {
    requireObject(j);
    j.at("assertContext").get_to(info.assertContext);
    j.at("trapContext").get_to(info.trapContext);
    readNumber(j, "errorId", info.errorId);
}

void to_json(json& j, const Report& report) {
    j = json::object();
    j["processor"] = static_cast<std::int32_t>(report.processor);
    j["errorSource"] = report.errorSource;
    j["crashedThreadId"] = report.crashedThreadId;
    j["errorSourceInfo"] = report.errorSourceInfo;
    j["threadCallstack"] = json::array();
    for(const auto& thread : report.threadCallstack) j["threadCallstack"].push_back(thread);
    j["prints"] = json::array();
    for(const auto& print : report.prints) j["prints"].push_back(print);
    j["uptimeNs"] = report.uptimeNs;
    j["timerRaw"] = report.timerRaw;
    j["statusFlags"] = report.statusFlags;
}

void from_json(const json& j, Report& report) {
    requireObject(j);
    readNumber(j, "processor", report.processor);
    readText(j, "errorSource", report.errorSource);
    readNumber(j, "crashedThreadId", report.crashedThreadId);
    j.at("errorSourceInfo").get_to(report.errorSourceInfo);
    readList(j, "threadCallstack", report.threadCallstack);
    readList(j, "prints", report.prints);
    readNumber(j, "uptimeNs", report.uptimeNs);
    readNumber(j, "timerRaw", report.timerRaw);
    readNumber(j, "statusFlags", report.statusFlags);
}

void to_json(json& j, const CrashDumpQEL2::CrashReportCollection& collection) {
    j = json::object();
    j["crashReports"] = json::array();
    for(const auto& report : collection.crashReports) j["crashReports"].push_back(report);
    j["zelvioCommitHash"] = collection.zelvioCommitHash;
    j["deviceId"] = collection.deviceId;
}

void from_json(const json& j, CrashDumpQEL2::CrashReportCollection& collection) {
    requireObject(j);
    readList(j, "crashReports", collection.crashReports);
    readText(j, "zelvioCommitHash", collection.zelvioCommitHash);
    readText(j, "deviceId", collection.deviceId);
}

}  // namespace zel
