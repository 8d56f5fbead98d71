// Multi-device extrinsics: edge checks, canonical form, forest resolution and the JSON file form.
#include "zelvio/calibration/MultiDeviceCalibrationHandler.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "utility/AtomicFile.hpp"
#include "zelvio/utility/CheckedJson.hpp"
#include "zelvio/utility/Logging.hpp"
#include "zelvio/utility/Matrix.hpp"

namespace zel {
namespace beta {

namespace {

using CameraNode = MultiDeviceCalibrationHandler::CameraNode;
using Matrix4x4 = MultiDeviceCalibrationHandler::Matrix4x4;

// Compares by number, so a value cast from an arbitrary integer is judged as well: 0 through CBA
// pass, negative numbers and anything above CBA fail.
bool isConcrete(CameraBoardSocket socket) {
    const auto value = static_cast<int>(socket);
    return value >= 0 && value <= static_cast<int>(CameraBoardSocket::CBA);
}

// Relies on METER and FOOT having the lowest and highest numbers of the supported units; a unit
// numbered outside that range is refused until this check changes.
bool isSupportedUnit(LengthUnit unit) {
    const auto value = static_cast<int>(unit);
    return value >= static_cast<int>(LengthUnit::METER) && value <= static_cast<int>(LengthUnit::FOOT);
}

// Value initialisation zeroes the matrix, so just the diagonal has to be written.
Matrix4x4 identity() {
    Matrix4x4 m{};
    for(int i = 0; i < 4; ++i) m[i][i] = 1.0f;
    return m;
}

// Checks each edge in input order (the first failure decides the text), brings both translations to
// metres and sorts the list so that equal graphs compare equal whatever order they were given in.
std::vector<MultiDeviceExtrinsics> normalizeEdges(std::vector<MultiDeviceExtrinsics> edges) {
    // Holds the two ends of an edge in ascending order, so A to B and B to A give the same key.
    std::set<std::pair<CameraNode, CameraNode>> seen;
    std::map<std::string, CameraBoardSocket> sockets;
    // emplace leaves an existing entry alone and returns it, so one lookup both records a device's
    // first socket and compares later ones with it. If one edge uses device X on CAM_A and a later
    // one uses X on CAM_B, the later edge throws.
    const auto recordSocket = [&](const std::string& device, CameraBoardSocket socket) {
        const auto inserted = sockets.emplace(device, socket);
        if(!inserted.second && inserted.first->second != socket) {
            throw std::invalid_argument("A device cannot use multiple local calibration-origin sockets in the multi-device graph.");
        }
    };
    for(auto& edge : edges) {
        auto& e = edge.extrinsics;
        if(edge.fromDeviceId.empty()) throw std::invalid_argument("Multi-device extrinsics source device ID cannot be empty.");
        if(!isConcrete(edge.fromSocket)) throw std::invalid_argument("Multi-device extrinsics source socket must be concrete.");
        if(e.toDeviceId.empty()) throw std::invalid_argument("Multi-device extrinsics destination device ID cannot be empty.");
        if(!isConcrete(e.toCameraSocket)) throw std::invalid_argument("Multi-device extrinsics destination socket must be concrete.");
        if(!isSupportedUnit(e.lengthUnit)) throw std::invalid_argument("Multi-device extrinsics length unit is not supported.");
        // Whatever type the validator throws, callers see invalid_argument with this one text.
        try {
            matrix::validateRotationMatrix3x3(e.rotationMatrix);
        } catch(const std::exception&) {
            throw std::invalid_argument("Multi-device extrinsics rotation matrix must be a finite proper 3x3 rotation.");
        }
        if(!matrix::isFinitePoint3f(e.translation)) throw std::invalid_argument("Multi-device extrinsics translation must be finite.");
        if(!matrix::isFinitePoint3f(e.specTranslation)) {
            throw std::invalid_argument("Multi-device extrinsics specification translation must be finite.");
        }
        // The conversion comes after the unit and finiteness checks, so it works on a supported
        // unit and finite numbers. From here on the edge is in metres.
        e = e.withLengthUnit(LengthUnit::METER);
        if(edge.fromDeviceId == e.toDeviceId) throw std::invalid_argument("Multi-device extrinsics edges must connect different devices.");
        CameraNode a{edge.fromDeviceId, edge.fromSocket};
        CameraNode b{e.toDeviceId, e.toCameraSocket};
        // The swap touches local copies; the edge keeps the direction it was given in.
        if(b < a) std::swap(a, b);
        if(!seen.emplace(a, b).second) throw std::invalid_argument("Duplicate or reverse-duplicate multi-device extrinsics edge.");
        recordSocket(edge.fromDeviceId, edge.fromSocket);
        recordSocket(e.toDeviceId, e.toCameraSocket);
    }
    // The key is a tuple of references, so no strings are copied while sorting. Duplicate edges
    // were refused above, so no two keys are equal and the sorted order is fully determined
    // although std::sort is not stable.
    const auto key = [](const MultiDeviceExtrinsics& m) {
        return std::tie(m.fromDeviceId, m.fromSocket, m.extrinsics.toDeviceId, m.extrinsics.toCameraSocket);
    };
    std::sort(edges.begin(), edges.end(), [&](const MultiDeviceExtrinsics& l, const MultiDeviceExtrinsics& r) { return key(l) < key(r); });
    return edges;
}

// A document without a "graph" member makes at() throw. Graph rules are not checked here: the
// constructor does that through normalizeEdges.
std::vector<MultiDeviceExtrinsics> edgesFromJson(const nlohmann::json& document) {
    return utility::readJson<std::vector<MultiDeviceExtrinsics>>(document.at("graph"), "graph");
}

// A file that cannot be opened gives a runtime_error; malformed JSON surfaces as the JSON
// library's own parse exception.
std::vector<MultiDeviceExtrinsics> edgesFromFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if(!in.is_open()) throw std::runtime_error("Multi-device calibration file does not exist at the provided path.");
    nlohmann::json document;
    // Only the first complete value counts: whatever follows it is not looked at.
    in >> document;
    return edgesFromJson(document);
}

}  // namespace

// Resolving at once makes a cycle fail the construction instead of the first query, and later
// queries find the result ready. An empty list is accepted and resolves to an empty graph.
MultiDeviceCalibrationHandler::MultiDeviceCalibrationHandler(std::vector<MultiDeviceExtrinsics> edges)
    : graph(normalizeEdges(std::move(edges))) {
    getResolvedGraph();
}

// Delegates to the edge constructor, so edges from a file pass the same checks as those given
// directly.
MultiDeviceCalibrationHandler::MultiDeviceCalibrationHandler(const std::filesystem::path& path)
    : MultiDeviceCalibrationHandler(edgesFromFile(path)) {}

MultiDeviceCalibrationHandler MultiDeviceCalibrationHandler::fromJson(const nlohmann::json& document) {
    return MultiDeviceCalibrationHandler(edgesFromJson(document));
}

nlohmann::json MultiDeviceCalibrationHandler::toJson() const {
    nlohmann::json edges = nlohmann::json::array();
    // Iterates by value: the unit conversion must change a copy, since the member graph stays in
    // metres. A translation of 0.5 m is written as 50.
    for(auto edge : graph) {
        // Files always hold centimetres.
        edge.extrinsics = edge.extrinsics.withLengthUnit(LengthUnit::CENTIMETER);
        edges.push_back(edge);
    }
    nlohmann::json document = nlohmann::json::object();
    document["graph"] = std::move(edges);
    return document;
}

// Returns false for a std::system_error from saving. The text is built outside the try block, so
// an exception from serialising reaches the caller before the file is touched.
bool MultiDeviceCalibrationHandler::toJsonFile(const std::filesystem::path& path) const {
    const std::string text = toJson().dump(4) + "\n";
    // A failed save leaves the previous file as it was.
    try {
        utility::saveFile(path, text);
        return true;
    } catch(const std::system_error& e) {
        logger::warn("{}", e.what());
        return false;
    }
}

const std::vector<MultiDeviceExtrinsics>& MultiDeviceCalibrationHandler::getGraph() const {
    return graph;
}

// Computes the graph on first use and publishes it through an atomic shared_ptr. Two threads that
// both find it empty do the same work and the later store wins; a caller that holds an earlier
// result keeps it alive through its own pointer.
std::shared_ptr<const MultiDeviceCalibrationHandler::ResolvedGraph> MultiDeviceCalibrationHandler::getResolvedGraph() const {
    if(auto cached = std::atomic_load(&resolvedGraph)) return cached;

    auto resolved = std::make_shared<ResolvedGraph>();
    for(const auto& edge : normalizeEdges(graph)) {
        const CameraNode source{edge.fromDeviceId, edge.fromSocket};
        const CameraNode destination{edge.extrinsics.toDeviceId, edge.extrinsics.toCameraSocket};
        const Matrix4x4 t = edge.extrinsics.getTransformationMatrix(false, LengthUnit::METER);
        // Every edge is entered at both of its ends, with the inverse on the way back, so the walk
        // below can cross it in either direction.
        resolved->adjacency[source].emplace_back(destination, t);
        resolved->adjacency[destination].emplace_back(source, matrix::invertSe3Matrix4x4(t));
        resolved->deviceSockets[edge.fromDeviceId] = edge.fromSocket;
        resolved->deviceSockets[edge.extrinsics.toDeviceId] = edge.extrinsics.toCameraSocket;
    }

    std::set<CameraNode> visited;
    // One pass handles one connected group. visited spans all groups, while transform and parent
    // are rebuilt for each.
    for(const auto& entry : resolved->adjacency) {
        const CameraNode& origin = entry.first;
        if(visited.count(origin) != 0) continue;
        // The smallest unvisited node: every smaller one already belongs to an earlier group.
        std::map<CameraNode, Matrix4x4> transform;
        std::map<CameraNode, std::optional<CameraNode>> parent;
        transform[origin] = identity();
        parent[origin] = std::nullopt;
        visited.insert(origin);
        std::vector<CameraNode> stack{origin};
        while(!stack.empty()) {
            const CameraNode u = stack.back();
            stack.pop_back();
            for(const auto& neighbour : resolved->adjacency.at(u)) {
                const CameraNode& n = neighbour.first;
                // In a tree the sole visited neighbour of a node is its parent, and duplicate
                // edges were refused, so the parent test is unambiguous. For A-B, B-C, C-A the
                // walk from A marks B and C; taking C next finds B visited although C's parent is
                // A, and throws.
                if(visited.count(n) != 0) {
                    const auto& p = parent.at(u);
                    if(p && *p == n) continue;  // the way back along the edge that reached u
                    throw std::invalid_argument("Multi-device calibration graph must be a forest; a cycle was detected.");
                }
                // transform[u] maps u to the origin and the inverted edge maps n to u, so the
                // product maps n to the origin. With pure shifts along one axis, A to B of +1 and
                // B to C of +2, B gets -1 and C gets -1 - 2 = -3.
                transform[n] = matrix::matMul(transform.at(u), matrix::invertSe3Matrix4x4(neighbour.second));
                parent[n] = u;
                // Marked when pushed, not when popped, so a node cannot get onto the stack twice.
                visited.insert(n);
                stack.push_back(n);
            }
        }
        // The origin is part of this map too, so it gets an entry holding the identity that points
        // to itself.
        for(const auto& member : transform) {
            Extrinsics toOrigin(member.second, origin.second, LengthUnit::METER);
            toOrigin.toDeviceId = origin.first;
            resolved->extrinsicsToOrigin[member.first] = std::move(toOrigin);
        }
    }

    // Once published the graph is reachable through a pointer to const alone, so readers on
    // several threads can share it without a lock.
    std::shared_ptr<const ResolvedGraph> published = std::move(resolved);
    std::atomic_store(&resolvedGraph, published);
    return std::atomic_load(&resolvedGraph);
}

// An empty result means that the device takes no part in the graph.
std::optional<CameraBoardSocket> MultiDeviceCalibrationHandler::getDeviceSocket(const std::string& deviceId) const {
    const auto resolved = getResolvedGraph();
    const auto it = resolved->deviceSockets.find(deviceId);
    if(it == resolved->deviceSockets.end()) return std::nullopt;
    return it->second;
}

// A device outside the graph passes whatever its calibration looks like. For the others the checks
// go from missing data to missing camera to wrong origin, and the first failure decides the text.
void MultiDeviceCalibrationHandler::validateLocalOrigin(const std::string& deviceId, const LocalCalibrationOrigin& origin) const {
    const auto socket = getDeviceSocket(deviceId);
    if(!socket) return;
    if(!origin.calibrationAvailable) {
        throw std::runtime_error("Multi-device calibration requires local calibration data for device '" + deviceId + "'.");
    }
    // An unset hasCamera callback counts as the camera being absent. An unset originSocket
    // callback makes the origin AUTO, which is then compared like any other answer.
    if(!origin.hasCamera || !origin.hasCamera(*socket)) {
        throw std::runtime_error("Multi-device calibration requires local calibration socket " + toString(*socket) + " on device '" + deviceId + "'.");
    }
    const CameraBoardSocket resolved = origin.originSocket ? origin.originSocket(*socket) : CameraBoardSocket::AUTO;
    if(resolved == *socket) return;
    const std::string suffix = origin.ruleName != nullptr ? std::string(" (") + origin.ruleName + ")" : std::string();
    throw std::runtime_error("Multi-device calibration local origin mismatch for device '" + deviceId + "': graph expects socket " + toString(*socket)
                             + ", local calibration resolves to " + toString(resolved) + suffix + ".");
}

// An unknown device gives an empty result, but a known device asked about with another socket
// throws, because the stored transform holds for the graph's socket.
std::optional<Extrinsics> MultiDeviceCalibrationHandler::getExtrinsicsToOrigin(const std::string& deviceId, CameraBoardSocket socket) const {
    const auto resolved = getResolvedGraph();
    const auto it = resolved->deviceSockets.find(deviceId);
    if(it == resolved->deviceSockets.end()) return std::nullopt;
    if(it->second != socket) {
        throw std::invalid_argument("Multi-device calibration local origin socket does not match the graph for device '" + deviceId + "'.");
    }
    // at() finds an entry: deviceSockets and the adjacency map are filled from the same edges, and
    // each adjacency node received a transform to its origin.
    return resolved->extrinsicsToOrigin.at({deviceId, socket});
}

// Found by the JSON library through argument-dependent lookup, so a handler can be assigned to a
// json value directly.
void to_json(nlohmann::json& j, const MultiDeviceCalibrationHandler& handler) {
    j = handler.toJson();
}

}  // namespace beta
}  // namespace zel
