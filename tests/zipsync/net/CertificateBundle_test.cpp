// The built-in root certificates and the extra ones named by QMH_EXTRA_CA_FILE.
#include "RecordingLogger.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "base/Logging.h"
#include "net/CertificateBundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

using namespace ZipSync;

namespace {

size_t CountOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) count++;
    return count;
}

const char kCertA[] = "-----BEGIN CERTIFICATE-----\nQUFB\n-----END CERTIFICATE-----";
const char kCertB[] = "-----BEGIN CERTIFICATE-----\nQkJC\n-----END CERTIFICATE-----";

// Points QMH_EXTRA_CA_FILE somewhere (or nowhere) for one test.
class ExtraCaFile {
public:
    explicit ExtraCaFile(const char* path) { SetEnvVar(EXTRA_CA_FILE_VARIABLE, path); }
    ~ExtraCaFile() { SetEnvVar(EXTRA_CA_FILE_VARIABLE, nullptr); }
};

} // namespace

TEST(CertificateBundle, BuiltinBundleIsTheBuildMachinesCaStore) {
    std::string bundle = BuiltinCertificateBundle();
    // Byte for byte what the build embedded, with every certificate complete.
    EXPECT_EQ(bundle, ReadTestFile("/etc/ssl/certs/ca-certificates.crt"));
    EXPECT_GE(CountOf(bundle, "-----BEGIN CERTIFICATE-----"), 100u);
    EXPECT_EQ(CountOf(bundle, "-----BEGIN CERTIFICATE-----"), CountOf(bundle, "-----END CERTIFICATE-----"));
    EXPECT_EQ(bundle.find('\0'), std::string::npos);
}

TEST(CertificateBundle, ExtractKeepsOnlyCertificateBlocks) {
    std::string text = std::string("# comment\n") + kCertA +
                       "\n-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\nname\n" + kCertB +
                       "\n-----BEGIN CERTIFICATE-----\nunterminated";
    EXPECT_EQ(ExtractPemCertificates(text), std::string(kCertA) + "\n" + kCertB + "\n");
    EXPECT_EQ(ExtractPemCertificates("nothing here"), "");
}

TEST(CertificateBundle, AssembleAddsTheExtraFile) {
    TempDir dir;
    std::string builtin = BuiltinCertificateBundle();
    {
        ExtraCaFile unset(nullptr);
        EXPECT_EQ(AssembleCertificateBundle(), builtin);
    }
    {
        ExtraCaFile empty("");
        EXPECT_EQ(AssembleCertificateBundle(), builtin);
    }
    WriteTestFile(dir / "extra.pem", std::string("private CA\n") + kCertA + "\n");
    ExtraCaFile set((dir / "extra.pem").c_str());
    std::string assembled = AssembleCertificateBundle();
    std::string separator = builtin.back() == '\n' ? "" : "\n";
    EXPECT_EQ(assembled, builtin + separator + kCertA + "\n");
}

TEST(CertificateBundle, UnusableExtraFileFails) {
    TempDir dir;
    RecordingLogger logger;
    {
        ExtraCaFile missing((dir / "missing.pem").c_str());
        try {
            AssembleCertificateBundle();
            FAIL() << "no error";
        } catch (const ErrorException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to open file \"" + (dir / "missing.pem") + "\"");
            EXPECT_EQ(e.code, lcCantOpenFile);
        }
    }
    WriteTestFile(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n");
    ExtraCaFile keyOnly((dir / "key.pem").c_str());
    try {
        AssembleCertificateBundle();
        FAIL() << "no error";
    } catch (const ErrorException& e) {
        EXPECT_EQ(std::string(e.what()), "No certificate found in file \"" + (dir / "key.pem") + "\"");
    }
}
