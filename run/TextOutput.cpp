#include "TextOutput.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <string>
#include <unistd.h>

bool IsUtf8CodeSet(const QByteArray& ACodeSet) {
  if (ACodeSet == "UTF-8") return true;  // what nearly every system says, at every line
  QByteArray name = ACodeSet.toUpper();
  name.replace('-', QByteArray()).replace('_', QByteArray());
  return name == "UTF8";
}

namespace {

// Length of the UTF-8 sequence that starts with ALead (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char ALead) {
  if (ALead >= 0xF0) return 4;
  if (ALead >= 0xE0) return 3;
  if (ALead >= 0xC0) return 2;
  return 1;
}

// Converts AIn from AFrom to ATo, each input character that ATo cannot hold
// (or that is malformed) becoming a converted '?'. False when iconv does not
// know the pair.
bool Convert(const QByteArray& AIn, const char* AFrom, const char* ATo, QByteArray& VOut) {
  iconv_t cd = iconv_open(ATo, AFrom);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  const bool fromUtf8 = IsUtf8CodeSet(AFrom);

  VOut.clear();
  std::string out(static_cast<size_t>(AIn.size()) * 2 + 16, '\0');
  size_t used = 0;
  // Runs iconv over [VIn, VIn + VLeft) into out, growing it as needed.
  auto run = [&](char** VIn, size_t* VLeft) -> int {
    for (;;) {
      char* dst = out.data() + used;
      size_t room = out.size() - used;
      const size_t r = iconv(cd, VIn, VLeft, &dst, &room);
      used = static_cast<size_t>(dst - out.data());
      if (r != static_cast<size_t>(-1)) return 0;
      if (errno != E2BIG) return errno;
      out.resize(out.size() * 2);
    }
  };

  char* in = const_cast<char*>(AIn.constData());
  size_t left = static_cast<size_t>(AIn.size());
  while (left > 0) {
    const int err = run(&in, &left);
    if (err == 0) break;
    // EILSEQ: the character at in cannot be held or is malformed; EINVAL: the
    // input ends inside a character. Either way one '?' stands for it.
    const size_t skip = fromUtf8 ? Utf8SequenceLength(static_cast<unsigned char>(*in)) : 1;
    const size_t n = skip < left ? skip : left;
    in += n;
    left -= n;
    char q[] = "?";
    char* qp = q;
    size_t qLeft = 1;
    if (run(&qp, &qLeft) != 0) {
      out.resize(used + 1);
      out[used++] = '?';
    }
  }
  run(nullptr, nullptr);  // a stateful code set returns to its initial state
  iconv_close(cd);
  VOut = QByteArray(out.data(), static_cast<qsizetype>(used));
  return true;
}

}  // namespace

QString SystemReason(int AErrno, const QByteArray& ACodeSet) {
  const QByteArray raw(std::strerror(AErrno));
  QByteArray utf8;
  if (IsUtf8CodeSet(ACodeSet) || !Convert(raw, ACodeSet.constData(), "UTF-8", utf8)) utf8 = raw;
  return QString::fromUtf8(utf8);
}


QByteArray AnsiCodeSet() {
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) return "UTF-8";
  const QByteArray codeSet(nl_langinfo(CODESET));
  if (codeSet.isEmpty() || codeSet == "ANSI_X3.4-1968" || codeSet == "ASCII" || codeSet == "US-ASCII") return "UTF-8";
  return codeSet;
}

namespace {
// AText in ACodeSet, else (a UTF-8 code set, or one that cannot hold it) in
// UTF-8; VUtf8 tells which.
QByteArray EncodeIn(const QString& AText, const QByteArray& ACodeSet, bool& VUtf8) {
  const QByteArray utf8 = AText.toUtf8();
  QByteArray out;
  VUtf8 = IsUtf8CodeSet(ACodeSet) || !Convert(utf8, "UTF-8", ACodeSet.constData(), out);
  return VUtf8 ? utf8 : out;
}
}  // namespace

QByteArray EncodeRunLog(const QString& AText, const QByteArray& ACodeSet) {
  bool utf8 = false;
  const QByteArray bytes = EncodeIn(AText, ACodeSet, utf8);
  return utf8 ? QByteArray("\xEF\xBB\xBF") + bytes : bytes;
}

void EncodeRunLogInPieces(const QString& AText, const QByteArray& ACodeSet,
                          const std::function<void(const QByteArray&)>& AWrite) {
  if (!IsUtf8CodeSet(ACodeSet)) {
    AWrite(EncodeRunLog(AText, ACodeSet));
    return;
  }
  AWrite(QByteArray("\xEF\xBB\xBF"));
  constexpr qsizetype Slice = 16384;
  for (qsizetype from = 0; from < AText.size();) {
    qsizetype n = std::min(Slice, AText.size() - from);
    // A character of two UTF-16 units goes whole into one slice.
    if (from + n < AText.size() && AText.at(from + n - 1).isHighSurrogate()) --n;
    AWrite(QStringView(AText).mid(from, n).toUtf8());
    from += n;
  }
}

int WriteAll(int AFd, QByteArrayView ABytes) {
  const char* p = ABytes.data();
  auto left = static_cast<size_t>(ABytes.size());
  while (left > 0) {
    const ssize_t n = ::write(AFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

QByteArray EncodeText(const QString& AText, const QByteArray& ACodeSet) {
  bool utf8 = false;
  return EncodeIn(AText, ACodeSet, utf8);
}

