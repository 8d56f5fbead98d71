// serializeProto of a 1080p NV12 frame against a memcpy of the same 3.1 MB into a new buffer (the
// frame's encoder writes its metadata and copies the payload once, straight into the output), and
// the metadata-only encoding of that frame against the generated protobuf class filled by hand with
// the same fields and serialised into a new buffer (the two byte strings are checked to be equal).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ImgFrame.pb.h"
#include "zelvio/pipeline/datatype/ImgFrame.hpp"

namespace {

// Builds an NV12 frame whose layout fields agree with its payload: at 1920x1080 that is 2,073,600
// luma bytes followed by 1,036,800 bytes of interleaved chroma, 3,110,400 in all.
zel::ImgFrame makeFrame(std::uint32_t width, std::uint32_t height) {
    zel::ImgFrame f;
    f.setType(zel::ImgFrame::Type::NV12).setSize(width, height).setSourceSize(width, height);
    // The chroma plane starts right behind the luma plane, so its offset equals the luma byte
    // count.
    f.fb.p2Offset = width * height;
    f.transformation.addCrop(0, 0, static_cast<int>(width), static_cast<int>(height));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 3 / 2);
    // 131 is odd, so with the cast's wrap at 256 the pattern passes through all 256 byte values
    // before it repeats: 0, 131, 6, 137 and so on.
    for(std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
    f.setData(std::move(bytes));
    return f;
}

// Built on the first call and shared by the four benchmarks. Each of them calls it ahead of its
// loop, which keeps the building of the frame out of the timings.
const zel::ImgFrame& fullHd() {
    static const zel::ImgFrame frame = makeFrame(1920, 1080);
    return frame;
}

void encodeOurs(benchmark::State& state) {
    const auto& frame = fullHd();
    for(auto _ : state) {
        auto bytes = frame.serializeProto(false);
        benchmark::DoNotOptimize(bytes.data());
    }
}

void encodeBaseline(benchmark::State& state) {
    const auto payload = fullHd().getData();
    for(auto _ : state) {
        // A new buffer per iteration puts the allocation and the constructor's zero fill inside
        // the timed part, together with the copy.
        std::vector<std::uint8_t> bytes(payload.size());
        std::memcpy(bytes.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(bytes.data());
    }
}

void metadataOurs(benchmark::State& state) {
    const auto& frame = fullHd();
    for(auto _ : state) {
        auto bytes = frame.serializeProto(true);
        benchmark::DoNotOptimize(bytes.data());
    }
}

namespace pb = zel::proto;

void putTimestamp(pb::common::Timestamp* out, const zel::Timestamp& in) {
    out->set_sec(in.sec);
    out->set_nsec(in.nsec);
}

// The stride is a parameter of its own because the two callers take it from different places: fb
// gets the value of the frame's getStride(), sourceFb the one stored in its Specs.
void putSpecs(pb::img_frame::Specs* out, const zel::ImgFrame::Specs& in, std::uint32_t stride) {
    // The enum crosses over by its number, so both enums must number their types alike. The byte
    // comparison in metadataBaseline would show a mismatch for the type this frame uses.
    out->set_type(static_cast<pb::img_frame::Type>(static_cast<std::int32_t>(in.type)));
    out->set_width(in.width);
    out->set_height(in.height);
    out->set_stride(stride);
    out->set_bytespp(in.bytesPP);
    out->set_p1offset(in.p1Offset);
    out->set_p2offset(in.p2Offset);
    out->set_p3offset(in.p3Offset);
}

// Appends one nested array per row. Without rows nothing is added, yet the matrix message itself
// is still present, since the caller obtained it through a mutable_ accessor.
void putMatrix(pb::common::TransformationMatrix* out, const std::vector<std::vector<float>>& rows) {
    for(const auto& row : rows) {
        auto* values = out->add_arrays();
        for(const float v : row) values->add_values(v);
    }
}

// Copies a matrix of any iterable row type into the nested vectors putMatrix takes. The
// extrinsics' rotation matrix goes to putMatrix without this step.
template <typename Matrix>
std::vector<std::vector<float>> rowsOf(const Matrix& m) {
    std::vector<std::vector<float>> rows;
    for(const auto& row : m) rows.emplace_back(row.begin(), row.end());
    return rows;
}

// The frame's metadata straight into the generated class, as an application using protobuf alone
// would write it.
std::vector<std::uint8_t> plainMetadata(const zel::ImgFrame& f) {
    pb::img_frame::ImgFrame m;
    // Calling mutable_ts() already marks the submessage as present, so it is encoded even if both
    // of its numbers are zero.
    putTimestamp(m.mutable_ts(), f.ts);
    putTimestamp(m.mutable_tsdevice(), f.tsDevice);
    // For an optional value the accessor must stay behind the test: calling it for an empty
    // tsSystem would add an empty submessage to the bytes. The sensor temperature below is guarded
    // in the same way.
    if(f.tsSystem) putTimestamp(m.mutable_tssystem(), *f.tsSystem);
    m.set_sequencenum(f.sequenceNum);
    putSpecs(m.mutable_fb(), f.fb, f.getStride());
    putSpecs(m.mutable_sourcefb(), f.sourceFb, f.sourceFb.stride);
    auto* cam = m.mutable_cam();
    cam->set_exposuretimeus(f.cam.exposureTimeUs);
    cam->set_sensitivityiso(f.cam.sensitivityIso);
    cam->set_lensposition(f.cam.lensPosition);
    cam->set_wbcolortemp(f.cam.wbColorTemp);
    cam->set_lenspositionraw(f.cam.lensPositionRaw);
    cam->set_fsync(static_cast<pb::common::CameraFsync>(f.cam.fsync));
    cam->set_sensormode(f.cam.sensorMode);
    cam->set_fps(f.cam.fps);
    if(f.cam.sensorTemperatureC) cam->set_sensortemperaturec(*f.cam.sensorTemperatureC);
    m.set_instancenum(f.getInstanceNum());
    m.set_category(f.getCategory());
    const auto& t = f.transformation;
    auto* out = m.mutable_transformation();
    out->set_srcwidth(static_cast<std::uint32_t>(t.getSourceSize().first));
    out->set_srcheight(static_cast<std::uint32_t>(t.getSourceSize().second));
    out->set_width(static_cast<std::uint32_t>(t.getSize().first));
    out->set_height(static_cast<std::uint32_t>(t.getSize().second));
    putMatrix(out->mutable_transformationmatrix(), rowsOf(t.getMatrix()));
    putMatrix(out->mutable_sourceintrinsicmatrix(), rowsOf(t.getSourceIntrinsicMatrix()));
    out->set_distortionmodel(static_cast<pb::common::CameraModel>(static_cast<std::int32_t>(t.getDistortionModel())));
    auto* coefficients = out->mutable_distortioncoefficients();  // present even when empty
    for(const float v : t.getDistortionCoefficients()) coefficients->add_values(v);
    const auto extrinsics = t.getExtrinsics();
    auto* e = out->mutable_extrinsics();
    putMatrix(e->mutable_rotationmatrix(), extrinsics.rotationMatrix);
    e->mutable_translation()->set_x(extrinsics.translation.x);
    e->mutable_translation()->set_y(extrinsics.translation.y);
    e->mutable_translation()->set_z(extrinsics.translation.z);
    e->mutable_spectranslation()->set_x(extrinsics.specTranslation.x);
    e->mutable_spectranslation()->set_y(extrinsics.specTranslation.y);
    e->mutable_spectranslation()->set_z(extrinsics.specTranslation.z);
    e->set_tocamerasocket(static_cast<pb::common::CameraBoardSocket>(static_cast<std::int32_t>(extrinsics.toCameraSocket)));
    e->set_lengthunit(static_cast<pb::common::LengthUnit>(static_cast<std::int32_t>(extrinsics.lengthUnit)));
    e->set_todeviceid(extrinsics.toDeviceId);
    for(const auto& crop : t.getSrcCrops()) {
        auto* c = out->add_srccrops();
        c->mutable_center()->set_x(crop.center.x);
        c->mutable_center()->set_y(crop.center.y);
        // The normalized setters run only when the frame carries the flag, so a crop without one
        // keeps the field unset here.
        if(crop.center.hasNormalized) c->mutable_center()->set_normalized(crop.center.normalized);
        c->mutable_size()->set_width(crop.size.width);
        c->mutable_size()->set_height(crop.size.height);
        if(crop.size.hasNormalized) c->mutable_size()->set_normalized(crop.size.normalized);
        c->set_angle(crop.angle);
    }
    // ByteSizeLong gives the exact encoded length, so the buffer is allocated once and
    // SerializeToArray fills it to the last byte.
    std::vector<std::uint8_t> bytes(m.ByteSizeLong());
    m.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

void metadataBaseline(benchmark::State& state) {
    const auto& frame = fullHd();
    // Comparing whole byte strings catches a missing field, an extra one and a wrong value alike.
    // It runs once, ahead of the loop, so it costs no measured time; a field added to
    // serializeProto's metadata must be added to plainMetadata too, or this benchmark reports an
    // error instead of a figure.
    if(plainMetadata(frame) != frame.serializeProto(true)) {
        state.SkipWithError("the hand-filled message differs from ours");
        return;
    }
    for(auto _ : state) {
        // The message object is filled anew each time, so the figure covers its construction and
        // destruction as well as the encoding.
        auto bytes = plainMetadata(frame);
        benchmark::DoNotOptimize(bytes.data());
    }
}

}  // namespace

BENCHMARK(encodeOurs)->Name("proto.imgframe.1080p/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(encodeBaseline)->Name("proto.imgframe.1080p/baseline")->Unit(benchmark::kMicrosecond);
BENCHMARK(metadataOurs)->Name("proto.imgframe.meta/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(metadataBaseline)->Name("proto.imgframe.meta/baseline")->Unit(benchmark::kMicrosecond);
