// vgif-bench: our GIF codec against giflib, side by side on the same bytes
// in memory. Decode (every page, through fltInfo and fltLoad), encode
// (fltSave, new file then appended pages), and fltInfo of the last page of
// multi-page files, each as the median of several runs, with throughput,
// the ratio ours/giflib and the peak heap of one run. Every decode is
// checked against giflib's checksum of the same index rasters, and every
// file we write is decoded again by both; a disagreement fails the run.
#include <gif_lib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Checksum.h"
#include "CodecModule.h"
#include "Corpus.h"
#include "Giflib.h"
#include "HostLibrary.h"
#include "MemoryMeter.h"
#include "Ours.h"
#include "VantorHost.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  bool quick = false;
  bool verbose = false;
  bool defaultCorpus = true;
  int maxReps = 7;
  int minReps = 3;
  double budgetSeconds = 4.0;  // per measurement, once minReps ran
  std::string readme;          // update this README's performance section
  double scale = 0;            // size of the generated images; 0: by --quick
  std::string only;            // run only the samples whose name contains this
  // Runner::Wanted looks for an operation's name anywhere in this text, so the separator is free
  // and unknown names are simply never matched.
  std::string ops = "decode,encode,info,read,write";
  std::vector<std::string> inputs;
};

// Median seconds of one call of f.
struct Timing {
  double seconds = 0;
  int runs = 0;
};

// Times several calls side by side: after one warm-up call each (which also
// gives each call's peak heap, where asked), the calls take turns, round
// after round, so that a change in the machine's load falls on all of them
// alike. Each result is the median of that call's samples.
std::vector<Timing> MeasureTogether(const std::vector<std::function<void()>>& calls,
                                    const Settings& settings,
                                    const std::vector<uint64_t*>& heapPeaks = {}) {
  const size_t n = calls.size();
  std::vector<std::vector<double>> samples(n);
  // Calls per sample. A warm-up of 3 ms gives ceil(0.02 / 0.003) = 7, and the sample is then the
  // time of 7 calls divided by 7. A warm-up of 20 ms or more leaves 1.
  std::vector<int> inner(n, 1);
  std::vector<bool> repeat(n, true);
  double total = 0;
  int minReps = settings.minReps;
  for (size_t i = 0; i < n; ++i) {
    // heapPeaks may be shorter than calls; calls past its end, like those with a null entry, run
    // unmetered.
    const bool metered = i < heapPeaks.size() && heapPeaks[i] != nullptr;
    if (metered) StartHeapMeter();
    const auto start = Clock::now();
    calls[i]();  // warm-up: caches, page faults, the module's first calls
    const double first = std::chrono::duration<double>(Clock::now() - start).count();
    if (metered) *heapPeaks[i] = StopHeapMeter();
    // A short call is repeated within one sample so that the clock's
    // resolution and the call overhead do not dominate; a call of seconds
    // counts its warm-up as a sample, and one longer than the whole budget
    // is not run again.
    if (first < 0.02) inner[i] = int(std::ceil(0.02 / std::max(first, 1e-7)));
    // A metered warm-up paid for the counting, so it is never a sample.
    if (first > 1.0 && !metered) samples[i].push_back(first), total += first;
    // The budget is 4 s, or 1 s with --quick, so a call dropped here has already left its warm-up
    // as a sample above and still gets a median. Lowering minReps affects the whole group: the
    // other calls may then stop after one round too.
    if (first > settings.budgetSeconds && !metered) repeat[i] = false, minReps = 1;
  }
  // total adds up the time of all the calls, so the budget is shared by the group and not given to
  // each. Below minReps rounds the budget is ignored; maxReps is the limit in every case.
  for (int round = 0;
       round < settings.maxReps && (round < minReps || total < settings.budgetSeconds); ++round) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      // The warm-up counts towards maxReps where it was kept as a sample. With maxReps at 1, a
      // call of two seconds without a meter is therefore not run again.
      if (!repeat[i] || int(samples[i].size()) >= settings.maxReps) continue;
      const auto start = Clock::now();
      for (int k = 0; k < inner[i]; ++k) calls[i]();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      samples[i].push_back(seconds / inner[i]);
      // The budget is charged with the whole sample, all inner repeats included, and not with the
      // time per call.
      total += seconds;
      any = true;
    }
    // Ends the rounds once every call is either dropped or has its full number of samples.
    if (!any) break;
  }
  std::vector<Timing> timings(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<double>& s = samples[i];
    std::sort(s.begin(), s.end());
    const size_t m = s.size();
    // With an even count the two middle samples are averaged: 1, 2, 3 and 10 give 2.5, so one slow
    // outlier hardly moves the result. Without samples the time stays 0, which Ratio and Mpix
    // treat as not measured.
    if (m > 0) timings[i].seconds = m % 2 ? s[m / 2] : (s[m / 2 - 1] + s[m / 2]) / 2;
    timings[i].runs = int(m);
  }
  return timings;
}

// Peak heap bytes that one call of f added to what was live before it.
uint64_t PeakHeap(const std::function<void()>& f) {
  StartHeapMeter();
  f();
  return StopHeapMeter();
}

// Each char becomes one UTF-16 unit, which is right for ASCII only. Here it gets decimal numbers
// and paths below the temporary folder.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

double Mpix(uint64_t pixels, double seconds) {
  return seconds > 0 ? double(pixels) / seconds / 1e6 : 0;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// A peak of 0 is a possible reading, so the largest value marks a skipped measurement. It must be
// filtered out before a maximum or a comparison with a bound, as Summarise does.
constexpr uint64_t kNotMeasured = ~0ull;

std::string Kib(uint64_t bytes) {
  if (!HeapMeterActive() || bytes == kNotMeasured) return "n/a";
  // The unit changes at 10 MiB: 10485760 bytes print as "10.0 MiB", while 2097152 bytes still
  // print as "2048 KiB".
  if (bytes >= 10ull << 20) return Fixed(double(bytes) / (1 << 20), 1) + " MiB";
  return Fixed(double(bytes) / 1024, 0) + " KiB";
}

// Everything measured for one file.
struct Row {
  std::string name, kind;
  bool generated = false;
  int pages = 0;      // image pages
  int scanPages = 0;  // pages as the scanner counts them: plain-text pages too
  uint64_t pixels = 0, fileBytes = 0;
  bool decoded = false;  // both decoders agree on every page
  // False when the decode operation was not asked for: the file is then still decoded and
  // compared, but the decode times below stay 0.
  bool decodeTimed = false;
  double decodeOurs = 0, decodeLines = 0, decodeSlurp = 0;  // seconds
  uint64_t memDecodeOurs = 0, memDecodeLines = 0, memDecodeSlurp = 0;
  bool encoded = false;
  double encodeOurs = 0, encodeGiflib = 0;
  uint64_t sizeOurs = 0, sizeGiflib = 0;
  uint64_t memEncodeOurs = 0, memEncodeGiflib = 0;
  bool infoMeasured = false;
  double infoOurs = 0, infoGiflib = 0;
  // The host library, per thread count (threads[i] threads).
  std::vector<int> threads;
  bool hostRead = false, hostWritten = false;
  std::vector<double> readHost, writeHost;  // seconds
  std::vector<uint64_t> memReadHost, memWriteHost;
  double readGiflib = 0, writeGiflib = 0;  // the faster giflib decode; EGifPutLine
  uint64_t largestPage = 0;                // pixels of the largest page
  // Negative until a process run succeeds, so a value of 0 or more means measured.
  double infoProcess = -1;                 // vgif info --json, seconds
  std::vector<std::string> problems;
};

// 1, then 2, 4, 8 as far as the machine has cores.
std::vector<int> ThreadCounts() {
  // hardware_concurrency may return 0 when the number is unknown; that counts as one core. With 6
  // cores the list is 1, 2, 4. The first entry must stay 1, since Host and Summarise take index 0
  // as the one-thread case.
  const int cores = std::max(1, int(std::thread::hardware_concurrency()));
  std::vector<int> counts = {1};
  for (int t = 2; t <= 8 && t <= cores; t *= 2) counts.push_back(t);
  return counts;
}

// Takes one sample at a time through decoding, info, encoding and the host library, and fills a
// Row. Decoding comes first in every case, because its comparison with giflib decides whether the
// rest runs and its page counts and times steer the later steps. failed_ is shared by all samples
// and is never reset, so one disagreement marks the whole run.
class Runner {
 public:
  bool Wanted(const std::string& op) const { return settings_.ops.find(op) != std::string::npos; }

  // The codec and the settings are held by reference and must outlive the runner; the folder name
  // is its own copy.
  Runner(Vantor::Internal::DefaultCodec& codec, const Settings& settings, std::string tempDir)
      : codec_(codec), settings_(settings), tempDir_(std::move(tempDir)) {}

  Row Run(const Sample& sample, int index) {
    Row row;
    row.name = sample.name;
    row.kind = sample.kind;
    row.generated = sample.generated;
    row.fileBytes = sample.bytes.size();
    const std::u16string input = u"mem:vgif-bench/in-" + Wide(std::to_string(index)) + u".gif";
    V_MemoryFileSet(input.c_str(), sample.bytes.data(), sample.bytes.size());
    Decode(sample, input, &row);
    // Info needs more than one page by the scanner's count, which includes text pages. The host
    // library step below asks for more than one image page, as threads share out whole pages.
    if (row.decoded && row.scanPages > 1 && Wanted("info")) Info(sample, input, &row);
    if (row.decoded && Wanted("encode")) Encode(sample, &row);
    if (row.decoded && row.pages > 1 && (Wanted("read") || Wanted("write"))) Host(sample, &row);
    V_MemoryFileRemove(input.c_str());
    return row;
  }

 private:
  void Decode(const Sample& sample, const std::u16string& input, Row* row) {
    // Each side's result is checked after its measurement: every run gives
    // the same, and a long decode then runs only once.
    DecodeResult lines, slurp, ours;
    int32_t status = 0;
    const bool timed = Wanted("decode");
    // This clock covers all repeats of all three decoders, so the limit of 5 s further down bounds
    // the time spent on the file and not one decode.
    const auto start = Clock::now();
    if (timed) {
      // The order of the calls fixes the meaning of timings[0] to timings[2] and of the three heap
      // pointers; all three lists must change together.
      const std::vector<Timing> timings = MeasureTogether(
          {[&] { ours = OursDecode(codec_, input, 8, &status); },
           [&] { lines = GiflibDecodeLines(sample.bytes); },
           [&] { slurp = GiflibDecodeSlurp(sample.bytes); }},
          settings_, {&row->memDecodeOurs, &row->memDecodeLines, &row->memDecodeSlurp});
      row->decodeOurs = timings[0].seconds;
      row->decodeLines = timings[1].seconds;
      row->decodeSlurp = timings[2].seconds;
    } else {
      ours = OursDecode(codec_, input, 8, &status);
      lines = GiflibDecodeLines(sample.bytes);
      slurp = GiflibDecodeSlurp(sample.bytes);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A file that giflib rejects leaves nothing to compare with. It is noted in the row but does
    // not fail the run, and with decoded still false the other operations are skipped.
    if (!lines.ok || !slurp.ok) {
      row->problems.push_back("giflib does not decode it; skipped");
      return;
    }
    if (!ours.ok) {
      row->problems.push_back("fltLoad failed with " + std::to_string(status));
      failed_ = true;
      return;
    }
    // Both giflib paths must agree as well, so a mismatch between them also ends here. The page
    // counts cover image pages only, since plain-text pages are counted apart.
    if (ours.checksum != lines.checksum || ours.pages != lines.pages ||
        slurp.checksum != lines.checksum) {
      row->problems.push_back("decoded rasters differ from giflib's (" +
                              std::to_string(ours.pages) + " pages against " +
                              std::to_string(lines.pages) + ")");
      failed_ = true;
      return;
    }
    // There is no return here: the decoders agree among themselves, so the row still counts as
    // decoded and is measured further, while failed_ already makes the run fail.
    if (sample.generated && PictureChecksum(sample.picture) != lines.checksum) {
      row->problems.push_back("giflib's decode differs from the generated picture");
      failed_ = true;
    }
    // The same pages at their own depth: packed rows, unpacked again (not
    // repeated where one decode of the file takes seconds).
    if (seconds < 5.0) {
      const DecodeResult native = OursDecode(codec_, input, 0, &status);
      // Rows packed to fewer bits lose the high bits of an index, so giflib's indices are cut the
      // same way before the checksum. At a depth of 4, index 19 becomes 3 on both sides.
      const DecodeResult cut = GiflibDecodeSlurp(sample.bytes, &native.pageBits);
      if (!native.ok || !cut.ok || native.checksum != cut.checksum) {
        row->problems.push_back("rows packed to the file's depth differ from giflib's");
        failed_ = true;
      }
    }
    row->pages = lines.pages;
    row->scanPages = ours.pages + ours.textPages;
    row->pixels = lines.pixels;
    row->decoded = true;
    row->decodeTimed = timed;
  }

  void Info(const Sample& sample, const std::u16string& input, Row* row) {
    // The last page is asked for because reaching it means passing all the pages before it. The
    // answer is checked once here; the timed calls below drop theirs.
    const InfoResult info = OursInfo(codec_, input, row->scanPages);
    const int counted = GiflibCountPages(sample.bytes);
    // The expected total stops at 32767: a file of 40000 pages must report page 40000 of 32767.
    // giflib's count is held against the image pages and ours against the scanner's count with
    // text pages.
    if (info.status != FILTER_SUCCESS || info.pageNumber != row->scanPages ||
        info.totalPages != std::min(row->scanPages, 32767) || counted != row->pages) {
      row->problems.push_back(
          "fltInfo of the last page gave status " + std::to_string(info.status) + ", page " +
          std::to_string(info.pageNumber) + " of " + std::to_string(info.totalPages));
      failed_ = true;
      return;
    }
    row->infoMeasured = true;
    const std::vector<Timing> timings =
        MeasureTogether({[&] { (void)OursInfo(codec_, input, row->scanPages); },
                         [&] { (void)GiflibCountPages(sample.bytes); }},
                        settings_);
    row->infoOurs = timings[0].seconds;
    row->infoGiflib = timings[1].seconds;
  }

  void Encode(const Sample& sample, Row* row) {
    Picture picture;
    std::string error;
    // A generated sample brings its picture along. For a given file it is rebuilt from the bytes,
    // and a file that cannot be turned into a picture is noted without failing the run.
    if (sample.generated) {
      picture = sample.picture;
    } else if (!PictureFromGif(sample.bytes, &picture, &error)) {
      row->problems.push_back("not encoded: " + error);
      return;
    }
    // GIF stores a page's width and height in 16 bits each, hence 1 to 65535. A page outside that
    // range leaves the whole file out of the encode comparison, without failing the run.
    for (const Page& page : picture.pages)
      if (page.width < 1 || page.height < 1 || page.width > 65535 || page.height > 65535) {
        row->problems.push_back("not encoded: a page of no pixels");
        return;
      }
    // Packed once before the clock starts, so the encode time covers the save and not the
    // preparation of its rows.
    const PackedPicture packed = PackPicture(picture);
    const std::u16string output = u"mem:vgif-bench/out.gif";
    int32_t status = 0;
    std::vector<uint8_t> rival;
    const std::vector<Timing> timings = MeasureTogether(
        {[&] { row->sizeOurs = OursEncode(codec_, picture, packed, output, &status); },
         [&] {
           // The vector is emptied before each call, so what remains after the measurement is the
           // output of the last call alone, which is checked below.
           rival.clear();
           row->sizeGiflib = GiflibEncode(picture, &rival);
         }},
        settings_);
    row->encodeOurs = timings[0].seconds;
    row->encodeGiflib = timings[1].seconds;
    if (status != FILTER_SUCCESS) {
      row->problems.push_back("fltSave failed with " + std::to_string(status));
      failed_ = true;
      return;
    }
    // What we wrote must decode to the picture, by giflib (and by us, where
    // that is quick).
    const std::vector<uint8_t> written = MemoryFileBytes(output);
    const uint64_t expected = PictureChecksum(picture);
    const DecodeResult check = GiflibDecodeSlurp(written);
    bool again = true;
    // Without the decode operation decodeOurs is 0, so our own check then runs whatever the file's
    // size.
    if (row->decodeOurs < 2.0) {
      const DecodeResult ours = OursDecode(codec_, output, 8, &status);
      again = ours.ok && ours.checksum == expected;
    }
    // The output lives in memory under a fixed name shared by all samples. It may go only now,
    // after both its bytes and our own decode have been read from it.
    V_MemoryFileRemove(output.c_str());
    if (!check.ok || check.checksum != expected || !again) {
      row->problems.push_back("the file fltSave wrote does not decode to the picture");
      failed_ = true;
      return;
    }
    // giflib's output must decode to the picture too, as a ratio against a wrong or empty file
    // would say nothing.
    if (row->sizeGiflib == 0 || GiflibDecodeSlurp(rival).checksum != expected) {
      row->problems.push_back("giflib's encoding does not decode to the picture");
      failed_ = true;
      return;
    }
    row->encoded = true;
    // Memory without the output: ours to a disk file, giflib to a counter.
    // Skipped where one save of the file takes seconds; its buffers are the
    // same for every page.
    if (row->encodeOurs < 2.0) {
      const std::string disk = tempDir_ + "/out.gif";
      row->memEncodeOurs = PeakHeap([&] {
        // Removed inside the metered call, so that the save starts without a file of that name.
        std::remove(disk.c_str());
        (void)OursEncode(codec_, picture, packed, Wide(disk), &status);
      });
      std::remove(disk.c_str());
    } else {
      row->memEncodeOurs = kNotMeasured;
    }
    // With a null output giflib only counts bytes, so the growing vector does not enter its peak.
    row->memEncodeGiflib = PeakHeap([&] { (void)GiflibEncode(picture, nullptr); });
  }

  // The host library as a program calls it, on a file on disk: every page
  // read with 1..8 threads, the file written with CreateGif on 1..8
  // threads, giflib beside them in the same rounds; and vgif info of a file
  // of many pages as a whole process.
  void Host(const Sample& sample, Row* row) {
    const std::string input = tempDir_ + "/host-in.gif";
    {
      // The inner block closes the stream, so the file is complete on disk before any reader opens
      // it.
      std::ofstream out(input, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(sample.bytes.data()),
                std::streamsize(sample.bytes.size()));
    }
    row->threads = ThreadCounts();
    const size_t n = row->threads.size();

    std::vector<std::function<void()>> calls;
    std::vector<uint64_t*> peaks;
    std::vector<Timing> timings;
    if (Wanted("read")) {
      // Decoded outside the rounds: this is the reference for checksums, while the two giflib
      // calls added below only give times.
      const DecodeResult reference = GiflibDecodeLines(sample.bytes);
      std::vector<DecodeResult> reads(n);
      std::vector<std::string> readErrors(n);
      // i is captured by value because the calls run after this loop has ended. The vectors are
      // captured by reference and already have their full size, so their elements stay in place.
      for (size_t i = 0; i < n; ++i)
        calls.push_back([&, i] { reads[i] = HostRead(input, row->threads[i], &readErrors[i]); });
      calls.push_back([&] { (void)GiflibDecodeLines(sample.bytes); });
      calls.push_back([&] { (void)GiflibDecodeSlurp(sample.bytes); });
      // Sized before the addresses are taken; growing the vector later would leave the pointers in
      // peaks dangling. The giflib calls have no entry there and run unmetered.
      row->memReadHost.assign(n, 0);
      for (uint64_t& m : row->memReadHost) peaks.push_back(&m);
      timings = MeasureTogether(calls, settings_, peaks);
      row->readHost.clear();
      for (size_t i = 0; i < n; ++i) {
        row->readHost.push_back(timings[i].seconds);
        if (!reads[i].ok || reads[i].checksum != reference.checksum) {
          row->problems.push_back(
              "GifReader with " + std::to_string(row->threads[i]) +
              " threads: " + (reads[i].ok ? "pages differ from giflib's" : readErrors[i]));
          failed_ = true;
          return;
        }
      }
      // The giflib calls were added last, so they sit at n and n + 1. The faster of the two is the
      // rival, which keeps the ratio from flattering us.
      row->readGiflib = std::min(timings[n].seconds, timings[n + 1].seconds);
      row->hostRead = true;
    }
    if (row->scanPages >= 10000 && Wanted("info")) {
      // Repeated while each run is short; a run of seconds counts once.
      std::vector<double> runs;
      double spent = 0;
      // A failed run returns -1 and adds nothing to the time spent, so the number of rounds is
      // what ends a series of failures.
      for (int k = 0; k < (settings_.quick ? 3 : 7) && spent < settings_.budgetSeconds; ++k) {
        runs.push_back(ProcessSeconds({VGIF_TOOL, "info", "--json", input}));
        spent += std::max(runs.back(), 0.0);
      }
      std::sort(runs.begin(), runs.end());
      // After sorting, a negative value comes first, so one failed run among several is enough to
      // reject the series.
      if (runs.front() < 0) {
        row->problems.push_back("vgif info --json failed");
        failed_ = true;
      } else {
        row->infoProcess = runs[runs.size() / 2];
      }
    }
    std::remove(input.c_str());
    if (!Wanted("write")) return;

    Picture picture;
    std::string error;
    if (sample.generated) {
      picture = sample.picture;
    } else if (!PictureFromGif(sample.bytes, &picture, &error)) {
      return;
    }
    // Filled only on the way to the write measurement. With write left out it stays 0, and
    // Summarise then skips the memory target for reading.
    for (const Page& page : picture.pages)
      row->largestPage = std::max(row->largestPage, uint64_t(page.width) * uint64_t(page.height));
    const std::vector<Vantor::Gif::Frame> frames = FramesOf(picture);
    std::vector<std::string> outputs(n), writeErrors(n);
    std::vector<char> written(n, 0);
    // The read calls refer to vectors whose block has ended, so they must be gone before the next
    // measurement.
    calls.clear();
    for (size_t i = 0; i < n; ++i) {
      outputs[i] = tempDir_ + "/host-out-" + std::to_string(row->threads[i]) + ".gif";
      calls.push_back([&, i] {
        written[i] =
            HostWrite(outputs[i], frames, SaveOptionsOf(picture, row->threads[i]), &writeErrors[i]);
      });
    }
    std::vector<uint8_t> rival;
    calls.push_back([&] {
      rival.clear();
      (void)GiflibEncode(picture, &rival);
    });
    row->memWriteHost.assign(n, 0);
    // Pointers are matched to calls by position. Left-over read entries would put the write peaks
    // into memReadHost.
    peaks.clear();
    for (uint64_t& m : row->memWriteHost) peaks.push_back(&m);
    timings = MeasureTogether(calls, settings_, peaks);
    const uint64_t expected = PictureChecksum(picture);
    // Holds the file written with one thread, since the thread list starts with 1. Files from more
    // threads must equal it byte for byte, not merely decode to the same picture.
    std::string first;
    row->writeHost.clear();
    for (size_t i = 0; i < n; ++i) {
      row->writeHost.push_back(timings[i].seconds);
      std::ifstream in(outputs[i], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      std::remove(outputs[i].c_str());
      if (i == 0) first = bytes;
      const std::vector<uint8_t> data(bytes.begin(), bytes.end());
      // The message names the first cause that applies: the library's own error, then a difference
      // from the one-thread file, then a wrong picture. The first bad thread count ends the step,
      // so hostWritten stays false and no write figures are shown.
      if (!written[i] || GiflibDecodeSlurp(data).checksum != expected || bytes != first) {
        row->problems.push_back("CreateGif with " + std::to_string(row->threads[i]) + " threads: " +
                                (!written[i] ? writeErrors[i]
                                 : bytes != first
                                     ? std::string("a file other than the one-thread file")
                                     : std::string("the file does not decode to the picture")));
        failed_ = true;
        return;
      }
    }
    row->writeGiflib = timings[n].seconds;
    row->hostWritten = true;

    std::remove(input.c_str());
  }

 public:
  bool failed() const { return failed_; }

 private:
  Vantor::Internal::DefaultCodec& codec_;
  const Settings& settings_;
  std::string tempDir_;
  bool failed_ = false;
};

// Files given on the command line; folders are searched for GIF files.
std::vector<Sample> OutsideFiles(const std::vector<std::string>& inputs) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& input : inputs) {
    std::error_code error;
    // The error_code overload does not throw. A path that does not exist counts as no folder, goes
    // into the list as a file, and drops out below because nothing can be read from it.
    if (std::filesystem::is_directory(input, error)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(input, error))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    } else {
      paths.emplace_back(input);
    }
  }
  // Folders are walked in no defined order; sorting gives the same sequence of samples for the
  // same set of files.
  std::sort(paths.begin(), paths.end());
  std::vector<Sample> samples;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A GIF header has 6 bytes, a 3-byte signature and a 3-byte version. Only the signature is
    // compared, so any version is let through to the decoders. Other files are passed over without
    // a message, which lets a mixed folder be given.
    if (bytes.size() < 6 || std::memcmp(bytes.data(), "GIF", 3) != 0) continue;
    Sample sample;
    sample.name = path.string();
    sample.kind = "given file";
    sample.bytes = std::move(bytes);
    samples.push_back(std::move(sample));
  }
  return samples;
}

std::string Machine() {
  std::string model = "unknown processor";
  std::ifstream cpu("/proc/cpuinfo");
  // Each logical processor has its own entry; the first one speaks for all.
  for (std::string line; std::getline(cpu, line);)
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it.
      model = line.substr(line.find(':') + 2);
      break;
    }
  long memoryKb = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);)
    if (line.rfind("MemTotal:", 0) == 0) memoryKb = std::atol(line.c_str() + 9);
  utsname system{};
  uname(&system);
  std::ostringstream out;
  // Adding half a GiB before the division rounds to the nearest: 16300000 kB gives 16824288 /
  // 1048576 = 16, where plain division would give 15.
  out << model << ", " << sysconf(_SC_NPROCESSORS_ONLN) << " logical CPUs, "
      << (memoryKb + 512 * 1024) / (1024 * 1024) << " GiB; " << system.sysname << " "
      << system.release << "; compiler " << __VERSION__ << "; giflib " << GIFLIB_MAJOR << "."
      << GIFLIB_MINOR << "." << GIFLIB_RELEASE;
  return out.str();
}

// Times go in and a speed ratio comes out, so the rival is divided by ours: 0.5 s against 2 s is
// "4.00x", and above 1 ours is faster. A dash stands where either time is missing.
std::string Ratio(double ours, double rival) {
  return rival > 0 && ours > 0 ? Fixed(rival / ours, 2) + "x" : "-";
}

// The summary: one table per operation, in Markdown so that the same text
// serves the terminal and the README.
struct Summary {
  std::string text;
  std::vector<std::string> verdicts;
  bool allMet = true;
};

// Works in two passes. The tables are built from shown, in which the given files are one summed
// row; the targets are then judged on the original rows and only for generated samples. A row's
// flags decide which tables and targets it enters, so a row that failed early simply appears in
// fewer of them.
Summary Summarise(const std::vector<Row>& rows, const Settings& settings) {
  std::ostringstream out;
  Summary summary;
  // Files given on the command line are added up into one line.
  std::vector<Row> shown;
  Row outside;
  outside.name = "given files";
  int outsideCount = 0;
  for (const Row& row : rows) {
    if (row.generated) {
      shown.push_back(row);
      continue;
    }
    if (!row.decoded) continue;
    ++outsideCount;
    outside.pages += row.pages;
    outside.pixels += row.pixels;
    outside.fileBytes += row.fileBytes;
    outside.decoded = true;
    outside.decodeTimed |= row.decodeTimed;
    outside.decodeOurs += row.decodeOurs;
    outside.decodeLines += row.decodeLines;
    outside.decodeSlurp += row.decodeSlurp;
    // Files are measured one after another, so their peaks never add up; the largest one stands
    // for the group.
    outside.memDecodeOurs = std::max(outside.memDecodeOurs, row.memDecodeOurs);
    outside.memDecodeLines = std::max(outside.memDecodeLines, row.memDecodeLines);
    outside.memDecodeSlurp = std::max(outside.memDecodeSlurp, row.memDecodeSlurp);
    if (row.encoded) {
      outside.encoded = true;
      outside.encodeOurs += row.encodeOurs;
      outside.encodeGiflib += row.encodeGiflib;
      outside.sizeOurs += row.sizeOurs;
      outside.sizeGiflib += row.sizeGiflib;
      // The mark for a skipped measurement is the largest possible number and would win every
      // maximum.
      if (row.memEncodeOurs != kNotMeasured)
        outside.memEncodeOurs = std::max(outside.memEncodeOurs, row.memEncodeOurs);
      outside.memEncodeGiflib = std::max(outside.memEncodeGiflib, row.memEncodeGiflib);
    }
  }
  if (outsideCount > 0) {
    outside.kind = std::to_string(outsideCount) + " files, times added up";
    shown.push_back(outside);
  }

  out << "Decode (all pages, index rasters; giflib: DGifGetLine loop and DGifSlurp; "
         "ratio = ours / faster giflib; memory = peak heap of one run)\n\n";
  out << "| file | pages | Mpix | ours Mpix/s | giflib lines | giflib slurp | ratio | mem ours | "
         "mem lines | mem slurp |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& r : shown) {
    if (!r.decodeTimed) continue;
    // The ratio is taken against the faster giflib path for each file, which need not be the same
    // one in every row.
    const double best = std::min(r.decodeLines, r.decodeSlurp);
    out << "| " << r.name << " | " << r.pages << " | "
        << Fixed(double(r.pixels) / 1e6, r.pixels < 1000000 ? 2 : 1) << " | "
        << Fixed(Mpix(r.pixels, r.decodeOurs), 1) << " | "
        << Fixed(Mpix(r.pixels, r.decodeLines), 1) << " | "
        << Fixed(Mpix(r.pixels, r.decodeSlurp), 1) << " | " << Ratio(r.decodeOurs, best) << " | "
        << Kib(r.memDecodeOurs) << " | " << Kib(r.memDecodeLines) << " | " << Kib(r.memDecodeSlurp)
        << " |\n";
  }
  out << "\nEncode (fltSave: page 1 new, the others appended; giflib: EGifPutLine; memory "
         "without the output)\n\n";
  out << "| file | ours Mpix/s | giflib Mpix/s | ratio | bytes ours | bytes giflib | size "
         "ours/giflib | mem ours | mem giflib |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const Row& r : shown) {
    if (!r.encoded) continue;
    out << "| " << r.name << " | " << Fixed(Mpix(r.pixels, r.encodeOurs), 1) << " | "
        << Fixed(Mpix(r.pixels, r.encodeGiflib), 1) << " | " << Ratio(r.encodeOurs, r.encodeGiflib)
        << " | " << r.sizeOurs << " | " << r.sizeGiflib << " | "
        << Fixed(double(r.sizeOurs) / double(std::max<uint64_t>(r.sizeGiflib, 1)), 4) << " | "
        << Kib(r.memEncodeOurs) << " | " << Kib(r.memEncodeGiflib) << " |\n";
  }
  // The summed row of given files never sets infoMeasured or the host library flags, so this table
  // and those further down list generated samples only. Each heading is left out when no row would
  // follow it.
  bool anyInfo = false;
  for (const Row& r : shown) anyInfo |= r.infoMeasured;
  if (anyInfo) {
    out << "\nInfo (fltInfo of the last page, fresh state, counting pass on; giflib: records "
           "walked with DGifGetCode, nothing decompressed)\n\n";
    out << "| file | pages | ours ms | giflib ms | ratio |\n|---|---:|---:|---:|---:|\n";
    for (const Row& r : shown) {
      if (!r.infoMeasured) continue;
      out << "| " << r.name << " | " << r.pages << " | " << Fixed(r.infoOurs * 1e3, 3) << " | "
          << Fixed(r.infoGiflib * 1e3, 3) << " | " << Ratio(r.infoOurs, r.infoGiflib) << " |\n";
    }
  }

  bool anyHost = false;
  for (const Row& r : shown) anyHost |= r.hostRead || r.hostWritten || r.infoProcess >= 0;
  if (anyHost) {
    // Calls the same function as Runner::Host, so the columns of the heading match the number of
    // times in each row.
    const std::vector<int> counts = ThreadCounts();
    // The rule line must have as many cells as the heading. For counts 1, 2 and 4 both have nine:
    // file, pages, giflib, three speeds, two memory columns make eight of them plus none for the
    // brackets, which share the speed cells.
    auto header = [&](const char* what, const char* rival) {
      out << "\n" << what << "\n\n| file | pages | " << rival << " Mpix/s | 1 thread |";
      for (size_t i = 1; i < counts.size(); ++i) out << " " << counts[i] << " threads |";
      out << " mem 1 thread | mem " << counts.back() << " threads |\n|---|---:|---:|---:|";
      for (size_t i = 1; i < counts.size(); ++i) out << "---:|";
      out << "---:|---:|\n";
    };
    // Mpix/s, then in brackets: against giflib for one thread, against one
    // thread for more.
    auto cells = [&](const Row& r, const std::vector<double>& seconds, double rival,
                     const std::vector<uint64_t>& memory) {
      out << "| " << r.name << " | " << r.pages << " | " << Fixed(Mpix(r.pixels, rival), 1)
          << " | ";
      for (size_t i = 0; i < seconds.size(); ++i)
        out << Fixed(Mpix(r.pixels, seconds[i]), 1) << " ("
            << Ratio(seconds[i], i == 0 ? rival : seconds[0]) << ") | ";
      // Only the first and the last peak are shown, for one thread and for the highest thread
      // count.
      out << Kib(memory.front()) << " | " << Kib(memory.back()) << " |\n";
    };
    header(
        "Host library read (GifReader over the file on disk, every page loaded; N threads: "
        "ReadPagesInParallel on N threads; giflib: the faster decode, from memory; in brackets "
        "ours/giflib for 1 thread, the speed-up over 1 thread for more; memory = peak heap)",
        "giflib");
    for (const Row& r : shown)
      if (r.hostRead) cells(r, r.readHost, r.readGiflib, r.memReadHost);
    header(
        "Host library write (CreateGif of every page to a file on disk, with the check "
        "and the safe replace; giflib: EGifPutLine to memory; brackets as above; memory "
        "without the frames)",
        "giflib");
    for (const Row& r : shown)
      if (r.hostWritten) cells(r, r.writeHost, r.writeGiflib, r.memWriteHost);
    for (const Row& r : shown)
      if (r.infoProcess >= 0)
        out << "\n`vgif info --json` of " << r.name << " (" << r.scanPages
            << " pages) as a whole process: " << Fixed(r.infoProcess * 1e3, 1) << " ms\n";
  }

  // Targets, on the generated corpus.
  auto verdict = [&summary](bool met, const std::string& text) {
    summary.verdicts.push_back(std::string(met ? "met:    " : "MISSED: ") + text);
    // A missed target shows in the list but does not change the exit code, which depends on
    // Runner::failed alone.
    summary.allMet &= met;
  };
  // 1 MiB, for both the decode and the encode peak.
  const uint64_t memoryBound = 1 << 20;
  for (const Row& r : rows) {
    if (!r.generated) continue;
    if (r.decodeTimed) {
      const double ratio = std::min(r.decodeLines, r.decodeSlurp) / r.decodeOurs;
      verdict(ratio >= 2.5, "decode " + r.name + " " + Fixed(ratio, 2) + "x giflib (target 2.5x)");
      if (HeapMeterActive())
        verdict(r.memDecodeOurs <= memoryBound, "decode " + r.name + " working memory " +
                                                    Kib(r.memDecodeOurs) +
                                                    " (target: fixed buffers, under 1 MiB)");
    }
    if (r.encoded) {
      const double ratio = r.encodeGiflib / r.encodeOurs;
      const double size = double(r.sizeOurs) / double(r.sizeGiflib);
      verdict(ratio >= 1.5, "encode " + r.name + " " + Fixed(ratio, 2) + "x giflib (target 1.5x)");
      verdict(size <= 1.01,
              "encode " + r.name + " output " + Fixed(size, 4) + "x giflib's (target 1.01x)");
      if (HeapMeterActive() && r.memEncodeOurs != kNotMeasured)
        verdict(r.memEncodeOurs <= memoryBound, "encode " + r.name + " working memory " +
                                                    Kib(r.memEncodeOurs) +
                                                    " (target: fixed buffers, under 1 MiB)");
    }
    // The host library targets apply to two kinds of sample only: the one with this exact name and
    // files of at least 10000 image pages. Renaming the sample would silently drop its targets.
    const bool animation = r.name == "animation";
    const bool manyPages = r.pages >= 10000;
    if (r.hostRead && (animation || manyPages)) {
      const double target = animation ? 2.5 : 1.5;
      const double ratio = r.readGiflib / r.readHost[0];
      verdict(ratio >= target, "host library read of " + r.name + " " + Fixed(ratio, 2) +
                                   "x giflib (target " + Fixed(target, 1) + "x)");
    }
    if (r.hostWritten && (animation || manyPages)) {
      const double target = animation ? 1.3 : 1.5;
      const double ratio = r.writeGiflib / r.writeHost[0];
      verdict(ratio >= target, "host library write of " + r.name + " " + Fixed(ratio, 2) +
                                   "x giflib (target " + Fixed(target, 1) + "x)");
    }
    // Wants 70 percent of the ideal speed-up: 1.4x with 2 threads, 2.8x with 4 and 5.6x with 8. It
    // starts at index 1 because index 0 is the base.
    auto scaling = [&](const char* what, const std::vector<double>& seconds) {
      for (size_t i = 1; i < seconds.size(); ++i) {
        const double speedUp = seconds[0] / seconds[i];
        const double target = 0.7 * r.threads[i];
        verdict(speedUp >= target, std::string(what) + " of " + r.name + " with " +
                                       std::to_string(r.threads[i]) + " threads " +
                                       Fixed(speedUp, 2) + "x one thread (target " +
                                       Fixed(target, 1) + "x)");
      }
    };
    if (animation && r.hostRead) scaling("host library read", r.readHost);
    if (animation && r.hostWritten) scaling("host library write", r.writeHost);
    // A few pages per thread: per thread four pages of one byte per pixel
    // and 512 KiB of fixed buffers (a reader's or a coder's tables and file
    // window, whatever the page size), and 512 KiB for the caller.
    auto memory = [&](const char* what, const std::vector<uint64_t>& peaks) {
      if (!HeapMeterActive()) return;
      for (size_t i = 0; i < peaks.size(); ++i) {
        // For a largest page of 1000000 pixels and 2 threads this is 2 * (4000000 + 524288) +
        // 524288 = 9572864 bytes.
        const uint64_t bound =
            uint64_t(r.threads[i]) * (4 * r.largestPage + (512 << 10)) + (512 << 10);
        verdict(peaks[i] <= bound,
                std::string(what) + " of " + r.name + " with " + std::to_string(r.threads[i]) +
                    (r.threads[i] == 1 ? " thread holds " : " threads holds ") + Kib(peaks[i]) +
                    " (target: 4 pages and 512 KiB of buffers per thread, " + Kib(bound) + ")");
      }
    };
    // Without a known page size the bound would hold the fixed buffers only and the verdict would
    // mean nothing.
    if ((animation || manyPages) && r.hostRead && r.largestPage > 0)
      memory("host library read", r.memReadHost);
    if ((animation || manyPages) && r.hostWritten) memory("host library write", r.memWriteHost);
    if (r.infoProcess >= 0)
      verdict(r.infoProcess < 0.2, "vgif info --json of " + r.name + " " +
                                       Fixed(r.infoProcess * 1e3, 1) + " ms (target 200 ms)");
    if (r.infoMeasured && r.pages >= 10000)
      verdict(r.infoOurs < 0.010, "fltInfo of page " + std::to_string(r.pages) + " of " + r.name +
                                      " " + Fixed(r.infoOurs * 1e3, 2) + " ms (target 10 ms)");
  }
  (void)settings;
  summary.text = out.str();
  return summary;
}

bool UpdateReadme(const std::string& path, const std::string& section) {
  std::ifstream in(path);
  std::stringstream buffer;
  // A file that cannot be opened leaves the text empty, and the section then becomes the whole new
  // file.
  if (in) buffer << in.rdbuf();
  std::string text = buffer.str();
  const std::string heading = "## Performance";
  // The newlines on both sides make only a full heading line match. A heading at the very start of
  // the file has no newline before it and is tested on its own; otherwise 1 is added to step over
  // that newline.
  size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos && text.rfind(heading + "\n", 0) == 0)
    start = 0;
  else if (start != std::string::npos)
    start += 1;
  std::string replacement = heading + "\n\n" + section;
  if (start == std::string::npos) {
    // The section goes to the end with a blank line before it, even where the last line had no
    // newline.
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += (text.empty() ? "" : "\n") + replacement;
  } else {
    // The blank after the two signs keeps "### " headings inside the section, so they are replaced
    // with it. Everything from the next "## " heading on is kept, and without one the section
    // reaches to the end.
    size_t end = text.find("\n## ", start + heading.size());
    text = text.substr(0, start) + replacement +
           (end == std::string::npos ? "" : "\n" + text.substr(end + 1));
  }
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return bool(out);
}

int Usage() {
  std::cerr << "usage: vgif-bench [--quick] [--reps N] [--no-default] [--verbose]\n"
               "                  [--scale S] [--only NAME] [--ops decode,encode,info,read,write]\n"
               "                  [--update-readme README.md] [FILE-OR-FOLDER...]\n";
  return 2;
}

int Main(int argc, char** argv) {
  Settings settings;
  // An option that needs a value is recognised only if another argument follows. As the last
  // argument, "--reps" falls through to the test for leading dashes and ends in the usage text.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      settings.quick = true;
    } else if (arg == "--verbose") {
      settings.verbose = true;
    } else if (arg == "--no-default") {
      settings.defaultCorpus = false;
    } else if (arg == "--reps" && i + 1 < argc) {
      // Text that is no number gives 0 from atoi and is raised to 1. minReps follows downwards, so
      // it never exceeds maxReps.
      settings.maxReps = std::max(1, std::atoi(argv[++i]));
      settings.minReps = std::min(settings.minReps, settings.maxReps);
    } else if (arg == "--scale" && i + 1 < argc) {
      // The lower limit keeps a given scale above 0, the value that leaves the choice to --quick.
      settings.scale = std::clamp(std::atof(argv[++i]), 0.01, 4.0);
    } else if (arg == "--only" && i + 1 < argc) {
      settings.only = argv[++i];
    } else if (arg == "--ops" && i + 1 < argc) {
      settings.ops = argv[++i];
    } else if (arg == "--update-readme" && i + 1 < argc) {
      settings.readme = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return Usage();
    } else {
      settings.inputs.push_back(arg);
    }
  }
  // Applied after all arguments are read, so the order of --quick and --reps does not matter:
  // --reps 2 stays 2, while --reps 9 becomes 3.
  if (settings.quick) {
    settings.maxReps = std::min(settings.maxReps, 3);
    settings.minReps = 1;
    settings.budgetSeconds = 1.0;
  }

  std::string error;
  // The runner keeps a reference to this module's codec, so the module has to live until the last
  // sample is done.
  auto module = Vantor::Codecs::CodecModule::LoadGif(&error);
  if (!module) {
    std::cerr << "vgif-bench: cannot load the GIF codec module: " << error << "\n";
    return 1;
  }
  // mkdtemp writes the final name into this array, and tempDir points into it, so it must be
  // writable and stay in scope.
  char tempTemplate[] = "/tmp/vgif-bench-XXXXXX";
  const char* tempDir = mkdtemp(tempTemplate);
  if (tempDir == nullptr) {
    std::cerr << "vgif-bench: cannot make a temporary folder\n";
    return 1;
  }

  const std::string machine = Machine();
  std::cout << "vgif-bench: " << module->path() << "\nmachine: " << machine << "\n";
  std::vector<Sample> samples;
  if (settings.defaultCorpus) {
    const auto start = Clock::now();
    samples = MakeDefaultCorpus(settings.scale > 0 ? settings.scale : settings.quick ? 0.5 : 1.0);
    std::cout << "default corpus made in "
              << Fixed(std::chrono::duration<double>(Clock::now() - start).count(), 1) << " s\n";
  }
  std::vector<Sample> outside = OutsideFiles(settings.inputs);
  for (Sample& sample : outside) samples.push_back(std::move(sample));

  Runner runner(module->codec(), settings, tempDir);
  std::vector<Row> rows;
  int index = 0;
  for (const Sample& sample : samples) {
    // Filters given files by their path as well as generated samples by name. The corpus has been
    // made in full by then, so --only shortens the measuring and not the making.
    if (!settings.only.empty() && sample.name.find(settings.only) == std::string::npos) continue;
    const auto start = Clock::now();
    Row row = runner.Run(sample, index++);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Given files are printed one by one only with --verbose or when they have something to
    // report; otherwise they appear just in the summed row.
    if (sample.generated || settings.verbose || !row.problems.empty()) {
      std::cout << row.name << " (" << row.kind << "): " << row.pages << " pages, "
                << Fixed(double(row.pixels) / 1e6, 2) << " Mpix, " << row.fileBytes << " bytes";
      if (row.decodeTimed)
        std::cout << "; decode " << Fixed(Mpix(row.pixels, row.decodeOurs), 1) << " Mpix/s ("
                  << Ratio(row.decodeOurs, std::min(row.decodeLines, row.decodeSlurp)) << ")";
      if (row.encoded)
        std::cout << ", encode " << Fixed(Mpix(row.pixels, row.encodeOurs), 1) << " Mpix/s ("
                  << Ratio(row.encodeOurs, row.encodeGiflib) << ")";
      std::cout << " [" << Fixed(seconds, 1) << " s]\n";
      for (const std::string& problem : row.problems) std::cout << "  " << problem << "\n";
      std::cout.flush();  // a long run shows how far it got
    }
    rows.push_back(std::move(row));
  }
  // Also takes away what Host left behind where it returned early.
  std::filesystem::remove_all(tempDir);

  const Summary summary = Summarise(rows, settings);
  std::cout << "\n" << summary.text << "\nTargets (generated corpus):\n";
  for (const std::string& line : summary.verdicts) std::cout << "  " << line << "\n";
  if (runner.failed()) std::cout << "\nFAILED: a decoder or encoder result disagreed (see above)\n";

  if (!settings.readme.empty()) {
    std::time_t now = std::time(nullptr);
    char date[32];
    // The date is in UTC, so it can differ from the local one around midnight.
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    std::ostringstream section;
    section << "`make bench` (build/bin/vgif-bench) measures the codec against giflib on the "
               "same bytes in memory: a corpus it generates itself plus any files named on its "
               "command line. Each figure is the median of several runs; decoding checks every "
               "page's index raster against giflib's, and every file written is decoded again "
               "by both. Then the host library as a program calls it, on files on disk: every "
               "page read through GifReader, the file written with CreateGif (its check of "
               "every page and the safe replace included), each with 1 to 8 threads, beside "
               "giflib in the same rounds; every thread count must give the same pages and the "
               "same file; and `vgif info --json` of the 10,000-page file as a whole process. "
               "`--quick` runs a smaller corpus with fewer repetitions; `--ops` picks among "
               "decode, encode, info, read and write.\n\n"
            << "Figures of one run on " << date << ", " << machine << ":\n\n"
            << summary.text << "\nTargets:\n\n";
    for (const std::string& line : summary.verdicts) section << "- " << line << "\n";
    // The analysis of the gaps lives beside the program and follows the
    // figures.
    std::ifstream findings(std::string(VGIF_BENCH_SOURCE_DIR) + "/Findings.md");
    // The findings are optional: without the file the section ends with the targets.
    if (findings) section << "\n" << findings.rdbuf();
    if (!UpdateReadme(settings.readme, section.str())) {
      std::cerr << "vgif-bench: cannot write " << settings.readme << "\n";
      return 1;
    }
  }
  // 0 means that all checks agreed, 1 a disagreement or a failed setup step, and 2, from Usage, a
  // bad command line.
  return runner.failed() ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  return bench::Main(argc, argv);
}
