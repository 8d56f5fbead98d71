// PointCloudData to and from the point-cloud library's clouds: sizes and bytes of the message
// (organized 640 x 480 clouds), colour and alpha, trailing bytes, a message whose width x height does
// not count its points, and clouds written with pcl::io::savePCDFileBinary read back by numpy
// (Debian's python3) as an independent reader of the file format and by PCL's command-line tools.
#include <gtest/gtest.h>

#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "support/Oracle.hpp"
#include "zelvio/pipeline/datatype/PointCloudData.hpp"

namespace zel {
namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using ColourCloud = pcl::PointCloud<pcl::PointXYZRGB>;

template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch(const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

template <typename Bytes>
float floatAt(const Bytes& bytes, std::size_t offset) {
    float value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// An organized cloud of `width` x `height` whose point (u, v) is (u, v, u + 1000 v) millimetres, with
// colour bytes from the same numbers.
std::shared_ptr<ColourCloud> colourCloud(std::uint32_t width, std::uint32_t height) {
    auto cloud = std::make_shared<ColourCloud>(width, height);
    for(std::uint32_t v = 0; v < height; ++v) {
        for(std::uint32_t u = 0; u < width; ++u) {
            auto& p = (*cloud)[static_cast<std::size_t>(v) * width + u];
            p.x = static_cast<float>(u);
            p.y = static_cast<float>(v);
            p.z = static_cast<float>(u + 1000 * v);
            p.r = static_cast<std::uint8_t>(u);
            p.g = static_cast<std::uint8_t>(v);
            p.b = static_cast<std::uint8_t>(u + v);
            p.a = 7;  // never read
        }
    }
    return cloud;
}

std::shared_ptr<Cloud> bareCloud(std::uint32_t width, std::uint32_t height) {
    auto cloud = std::make_shared<Cloud>();
    pcl::copyPointCloud(*colourCloud(width, height), *cloud);
    return cloud;
}

TEST(PointCloudPcl, MessageSizesAndBytesFromOrganizedClouds) {
    struct Case {
        const char* why;
        std::uint32_t width, height;
        bool colour;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {"640 x 480 bare points: 12 bytes each", 640, 480, false, 3686400},
        {"640 x 480 coloured points: 16 bytes each", 640, 480, true, 4915200},
        {"one row", 7, 1, true, 112},
        {"an empty default cloud", 0, 0, false, 0},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudData message;
        const auto source = colourCloud(c.width, c.height);
        if(c.colour) {
            message.setPclDataRGB(source);
        } else {
            message.setPclData(bareCloud(c.width, c.height));
        }
        EXPECT_EQ(message.getData().size(), c.bytes);
        EXPECT_EQ(message.getWidth(), c.width);
        EXPECT_EQ(message.getHeight(), c.height);
        EXPECT_EQ(message.isOrganized(), c.height > 1);
        EXPECT_EQ(message.isColor(), c.colour);
        const std::size_t stride = c.colour ? 16 : 12;
        const auto bytes = message.getData();
        for(std::size_t i = 0; i < source->size(); i += 997) {
            const auto& p = (*source)[i];
            EXPECT_EQ(floatAt(bytes, i * stride), p.x);
            EXPECT_EQ(floatAt(bytes, i * stride + 4), p.y);
            EXPECT_EQ(floatAt(bytes, i * stride + 8), p.z);
            if(c.colour) {
                EXPECT_EQ(bytes[i * stride + 12], p.r);
                EXPECT_EQ(bytes[i * stride + 13], p.g);
                EXPECT_EQ(bytes[i * stride + 14], p.b);
                EXPECT_EQ(bytes[i * stride + 15], 255) << "alpha is always opaque";
            }
        }
        // And back: the same points, shape and density.
        const auto back = message.getPclData();
        EXPECT_EQ(back->width, c.width);
        EXPECT_EQ(back->height, c.height);
        EXPECT_EQ(back->is_dense, c.height <= 1);
        ASSERT_EQ(back->size(), source->size());
        for(std::size_t i = 0; i < source->size(); i += 997) {
            EXPECT_EQ((*back)[i].x, (*source)[i].x);
            EXPECT_EQ((*back)[i].z, (*source)[i].z);
        }
    }
}

TEST(PointCloudPcl, ColourAndAlpha) {
    auto cloud = std::make_shared<ColourCloud>(1, 1);
    (*cloud)[0].x = 1.5f;
    (*cloud)[0].r = 10;
    (*cloud)[0].g = 20;
    (*cloud)[0].b = 30;
    (*cloud)[0].a = 0;
    PointCloudData message;
    message.setPclDataRGB(cloud);
    const auto bytes = message.getData();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end()), (std::vector<std::uint8_t>{10, 20, 30, 255}));

    // A message point with alpha 0 comes back opaque.
    message.setPointsRGB({Point3fRGBA{1.0f, 2.0f, 3.0f, 10, 20, 30, 0}});
    const auto back = message.getPclDataRGB();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].r, 10);
    EXPECT_EQ((*back)[0].g, 20);
    EXPECT_EQ((*back)[0].b, 30);
    EXPECT_EQ((*back)[0].a, 255);
    // The bare conversion of a coloured message has the same coordinates.
    const auto bare = message.getPclData();
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ((*bare)[0].x, 1.0f);
    EXPECT_EQ((*bare)[0].y, 2.0f);
    EXPECT_EQ((*bare)[0].z, 3.0f);

    // Bare points replace coloured ones: no colour to give any more.
    message.setPclData(colourCloud(2, 1));
    EXPECT_FALSE(message.isColor());
    EXPECT_EQ(message.getData().size(), 24u) << "colour dropped";
    EXPECT_EQ(errorOf([&] { message.getPclDataRGB(); }), "PointCloudData does not contain color data");
}

TEST(PointCloudPcl, RefusalsLeaveTheMessageAlone) {
    PointCloudData message;
    message.setPointsRGB({Point3fRGBA{1.0f, 2.0f, 3.0f, 1, 2, 3, 4}});
    message.setSize(1, 1);
    EXPECT_EQ(errorOf([&] { message.setPclData(std::shared_ptr<Cloud>()); }), "Input cloud is null");
    EXPECT_EQ(errorOf([&] { message.setPclData(std::shared_ptr<ColourCloud>()); }), "Input cloud is null");
    EXPECT_EQ(errorOf([&] { message.setPclDataRGB(std::shared_ptr<ColourCloud>()); }), "Input cloud is null");
    EXPECT_TRUE(message.isColor());
    EXPECT_EQ(message.getData().size(), 16u);
}

// The shape of the cloud made of a message whose data and shape may disagree. A cloud whose
// width x height is not its point count would let at(column, row) read past its points, so such a
// message becomes one row of all its points; a message that agrees keeps its shape.
TEST(PointCloudPcl, ShapeFollowsThePointsTheDataHolds) {
    struct Case {
        const char* why;
        std::uint32_t width, height;
        std::size_t dataBytes;  // of bare points
        std::uint32_t cloudWidth, cloudHeight;
        bool dense;
    };
    const std::vector<Case> cases = {
        {"4 x 3 with 12 points keeps its shape", 4, 3, 12 * 12, 4, 3, false},
        {"trailing bytes are no point", 4, 3, 12 * 12 + 5, 4, 3, false},
        {"4 x 3 claimed with only 5 points: one row of 5", 4, 3, 5 * 12, 5, 1, true},
        {"4 x 3 claimed with 20 points: one row of 20", 4, 3, 20 * 12, 20, 1, true},
        {"a shape without data: an empty row", 640, 480, 0, 0, 1, true},
        {"no shape, no data", 0, 0, 0, 0, 0, true},
        {"one row that counts its points", 9, 1, 9 * 12, 9, 1, true},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.why);
        PointCloudData message;
        std::vector<std::uint8_t> bytes(c.dataBytes);
        for(std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            const float value = static_cast<float>(i / 4);
            std::memcpy(bytes.data() + i, &value, sizeof value);
        }
        message.setData(std::move(bytes));
        message.setSize(c.width, c.height);
        const auto cloud = message.getPclData();
        EXPECT_EQ(cloud->width, c.cloudWidth);
        EXPECT_EQ(cloud->height, c.cloudHeight);
        EXPECT_EQ(cloud->is_dense, c.dense);
        ASSERT_EQ(cloud->size(), static_cast<std::size_t>(c.dataBytes / 12));
        EXPECT_EQ(static_cast<std::size_t>(cloud->width) * cloud->height, cloud->size()) << "the organized accessors stay within the points";
        if(!cloud->empty()) {
            // The last point, reached through the organized accessor where the cloud is organized.
            const auto& last = cloud->isOrganized() ? cloud->at(cloud->width - 1, cloud->height - 1) : cloud->back();
            EXPECT_EQ(last.x, static_cast<float>(3 * (cloud->size() - 1)));
            EXPECT_EQ(last.z, static_cast<float>(3 * (cloud->size() - 1) + 2));
        }
    }
}

// numpy reads back what pcl::io::savePCDFileBinary wrote of the converted cloud: header fields and
// every coordinate and colour.
TEST(PointCloudPcl, SavedCloudsReadBackWithNumpy) {
    PointCloudData message;
    message.setPclDataRGB(colourCloud(64, 48));
    const test::ScratchDir scratch;
    const std::string barePath = (scratch.path() / "bare.pcd").string();
    const std::string colourPath = (scratch.path() / "colour.pcd").string();
    ASSERT_EQ(pcl::io::savePCDFileBinary(barePath, *message.getPclData()), 0);
    ASSERT_EQ(pcl::io::savePCDFileBinary(colourPath, *message.getPclDataRGB()), 0);
    const std::string script = R"(
import sys
import numpy as np

def read(path):
    with open(path, 'rb') as f:
        header = {}
        while True:
            line = f.readline().decode('ascii').strip()
            if not line or line.startswith('#'):
                continue
            key, _, value = line.partition(' ')
            header[key] = value.split()
            if key == 'DATA':
                break
        assert header['DATA'] == ['binary'], header['DATA']
        fields = header['FIELDS']
        sizes = [int(s) for s in header['SIZE']]
        types = header['TYPE']
        dtype = np.dtype([(n if n != '_' else '_%d' % i, {'F': 'f', 'U': 'u', 'I': 'i'}[t] + str(s)) for i, (n, s, t) in enumerate(zip(fields, sizes, types))])
        count = int(header['POINTS'][0])
        data = np.frombuffer(f.read(count * dtype.itemsize), dtype=dtype, count=count)
        return header, data

bare_header, bare = read(sys.argv[1])
colour_header, colour = read(sys.argv[2])
w, h = 64, 48
u = np.tile(np.arange(w), h).astype(np.float32)
v = np.repeat(np.arange(h), w).astype(np.float32)
for header, data in ((bare_header, bare), (colour_header, colour)):
    assert header['WIDTH'] == ['64'] and header['HEIGHT'] == ['48'] and header['POINTS'] == [str(w * h)], header
    assert np.array_equal(data['x'], u) and np.array_equal(data['y'], v) and np.array_equal(data['z'], u + 1000 * v)
rgb = colour['rgb'].view(np.uint32)
assert np.array_equal((rgb >> 16) & 0xff, u.astype(np.uint32) & 0xff)
assert np.array_equal((rgb >> 8) & 0xff, v.astype(np.uint32) & 0xff)
assert np.array_equal(rgb & 0xff, (u + v).astype(np.uint32) & 0xff)
print('ok', len(bare), len(colour))
)";
    EXPECT_EQ(test::runPythonScript(script, {}, "'" + barePath + "' '" + colourPath + "'"), "ok 3072 3072\n");
}

// PCL's own command-line tool (Debian's pcl-tools, a separate program with its own reader) reads
// back the binary files: pcl_convert_pcd_ascii_binary turns the bare cloud, the coloured one (its
// packed colour word with alpha 255) and a message whose shape did not count its points into text.
// (pcl_pcd2ply is no help for the colour: for a 32-bit colour field it declares three bytes and
// writes the packed word.)
TEST(PointCloudPcl, SavedCloudsReadBackWithPclTools) {
    PointCloudData message;
    message.setPclDataRGB(colourCloud(64, 48));
    PointCloudData misshapen;
    {
        std::vector<std::uint8_t> bytes(5 * 12);
        for(std::size_t i = 0; i < 15; ++i) {
            const float value = static_cast<float>(i);
            std::memcpy(bytes.data() + 4 * i, &value, sizeof value);
        }
        misshapen.setData(std::move(bytes));
        misshapen.setSize(4, 3);
    }
    const test::ScratchDir scratch;
    const std::string dir = scratch.path().string();
    ASSERT_EQ(pcl::io::savePCDFileBinary(dir + "/bare.pcd", *message.getPclData()), 0);
    ASSERT_EQ(pcl::io::savePCDFileBinary(dir + "/colour.pcd", *message.getPclDataRGB()), 0);
    ASSERT_EQ(pcl::io::savePCDFileBinary(dir + "/misshapen.pcd", *misshapen.getPclData()), 0);
    const std::string script = R"(
import shutil, subprocess, sys
d = sys.argv[1]
assert shutil.which('pcl_convert_pcd_ascii_binary'), 'pcl-tools is missing: scripts/setup.sh installs it'

def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def ascii_pcd(name):
    run('pcl_convert_pcd_ascii_binary', d + '/' + name + '.pcd', d + '/' + name + '.txt.pcd', '0')
    header, rows = {}, []
    with open(d + '/' + name + '.txt.pcd') as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            if 'DATA' not in header:
                key, _, value = line.partition(' ')
                header[key] = value.split()
            else:
                rows.append([float(x) for x in line.split()])
    assert header['DATA'] == ['ascii'], header
    return header, rows

w, h = 64, 48
header, rows = ascii_pcd('bare')
assert header['FIELDS'] == ['x', 'y', 'z'] and header['WIDTH'] == ['64'] and header['HEIGHT'] == ['48'] and header['POINTS'] == ['3072'], header
assert rows == [[u, v, u + 1000 * v] for v in range(h) for u in range(w)]

header, rows = ascii_pcd('misshapen')
assert header['WIDTH'] == ['5'] and header['HEIGHT'] == ['1'] and header['POINTS'] == ['5'], header
assert rows == [[3 * i, 3 * i + 1, 3 * i + 2] for i in range(5)]

header, rows = ascii_pcd('colour')
assert header['FIELDS'] == ['x', 'y', 'z', 'rgb'] and header['WIDTH'] == ['64'] and header['HEIGHT'] == ['48'], header
assert [r[:3] for r in rows] == [[u, v, u + 1000 * v] for v in range(h) for u in range(w)]
# The packed colour as a 32-bit word: alpha 255 above red, green and blue.
packed = [int(r[3]) for r in rows]
assert packed == [0xff000000 | (u & 0xff) << 16 | (v & 0xff) << 8 | ((u + v) & 0xff) for v in range(h) for u in range(w)]
print('ok')
)";
    EXPECT_EQ(test::runPythonScript(script, {}, "'" + dir + "'"), "ok\n");
}

}  // namespace
}  // namespace zel
