#include "csv_tokenizer.h"

#include <cstring>

namespace kelpvane {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether [p, end) starts with `word`, ignoring case (word in lower case).
bool starts_with_word(const char* p, const char* end, const char* word) {
  const std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(end - p) < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

const char* skip_digits(const char* p, const char* end) {
  while (p < end && is_digit(*p)) ++p;
  return p;
}

// An exponent's optional sign and digits, none of which R requires.
const char* skip_exponent(const char* p, const char* end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  return skip_digits(p, end);
}

// Where R's converter stops reading the number that starts at `p` (after
// "NA" was ruled out): `p` itself when it reads nothing.
const char* number_end(const char* p, const char* end) {
  const char* start = p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (starts_with_word(p, end, "nan")) return p + 3;
  if (starts_with_word(p, end, "infinity")) return p + 8;
  if (starts_with_word(p, end, "inf")) return p + 3;
  // R takes "0x" for a hexadecimal prefix only with something after it.
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    while (p < end && (is_hex_digit(*p) || *p == '.')) ++p;
    if (p < end && (*p == 'p' || *p == 'P')) p = skip_exponent(p + 1, end);
    return p;
  }
  const char* digits = p;
  p = skip_digits(p, end);
  std::size_t count = static_cast<std::size_t>(p - digits);
  if (p < end && *p == '.') {
    const char* fraction = p + 1;
    p = skip_digits(fraction, end);
    count += static_cast<std::size_t>(p - fraction);
  }
  if (count == 0) return start;
  if (p < end && (*p == 'e' || *p == 'E')) p = skip_exponent(p + 1, end);
  return p;
}

// Whether [p, end) is valid UTF-8: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

struct Field {
  const char* begin;  // the text, inside the quotes of a quoted field
  const char* end;
  bool quoted;
  bool clean;  // false for a quoted field with text after its closing quote
};

// A field kept as text.
CsvText text_of(const Field& field) {
  CsvText out{std::string(), false, field.quoted};
  if (!field.quoted) {
    out.text.assign(field.begin, field.end);
    out.missing = out.text == "NA";
    return out;
  }
  for (const char* p = field.begin; p < field.end; ++p) {
    out.text.push_back(*p);
    if (*p == '"') ++p;  // the second of a doubled quote
  }
  return out;
}

// Splits one line into fields. False when a quoted field does not end on
// the line; `open` is then the 0-based field it opened.
bool split_fields(const char* p, const char* end, char separator,
                  std::vector<Field>& fields, std::size_t& open) {
  fields.clear();
  for (;;) {
    const char* start = p;
    while (p < end && is_blank(*p)) ++p;
    const bool quoted = p < end && *p == '"';
    Field field{start, end, quoted, true};
    if (quoted) {
      field.begin = ++p;
      // A doubled quote inside a quoted field stands for one quote.
      for (;;) {
        const char* quote = static_cast<const char*>(
            std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) {
          open = fields.size();
          return false;
        }
        p = quote + 1;
        if (p < end && *p == '"') {
          ++p;
          continue;
        }
        field.end = quote;
        break;
      }
      while (p < end && is_blank(*p)) ++p;
      field.clean = p == end || *p == separator;
    }
    // memchr() may not be given a null pointer even with no bytes to search,
    // and an empty text may have none.
    const char* next = p == end ? nullptr
                                : static_cast<const char*>(std::memchr(
                                      p, separator, static_cast<std::size_t>(end - p)));
    if (!quoted && next != nullptr) field.end = next;
    fields.push_back(field);
    if (next == nullptr) return true;
    p = next + 1;
  }
}

// The `count` digits at `p` as a number, or -1 when they are not all digits.
int digits_value(const char* p, const char* end, int count) {
  if (end - p < count) return -1;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (!is_digit(p[i])) return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

bool leap_year(long year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(long year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
double days_from_epoch(long year, int month, int day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long of_era = year - era * 400;
  const long of_year = (153L * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  return static_cast<double>(era * 146097 + of_cycle - 719468);
}

}  // namespace

bool read_timestamp(const char* begin, const char* end, double* seconds) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  const char* p = begin;
  const int year = digits_value(p, end, 4);
  if (year < 0 || end - p < 10 || p[4] != '-' || p[7] != '-') return false;
  const int month = digits_value(p + 5, end, 2);
  const int day = digits_value(p + 8, end, 2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return false;
  }
  p += 10;
  double time = 0;
  if (p < end) {
    if (*p != 'T' && *p != ' ') return false;
    ++p;
    const int hour = digits_value(p, end, 2);
    if (hour < 0 || hour > 23 || end - p < 5 || p[2] != ':') return false;
    const int minute = digits_value(p + 3, end, 2);
    if (minute < 0 || minute > 59) return false;
    p += 5;
    double second = 0;
    if (p < end && *p == ':') {
      const int whole = digits_value(p + 1, end, 2);
      if (whole < 0 || whole > 59) return false;
      p += 3;
      second = whole;
      if (p < end && (*p == '.' || *p == ',')) {
        const char* fraction = ++p;
        double scale = 0.1;
        for (; p < end && is_digit(*p); ++p, scale /= 10) {
          second += (*p - '0') * scale;
        }
        if (p == fraction) return false;
      }
    }
    time = hour * 3600.0 + minute * 60.0 + second;
    if (p < end && *p == 'Z') {
      ++p;
    } else if (p < end && (*p == '+' || *p == '-')) {
      const double sign = *p == '+' ? 1 : -1;
      ++p;
      const int hours = digits_value(p, end, 2);
      if (hours < 0 || hours > 23) return false;
      p += 2;
      int minutes = 0;
      if (p < end) {
        if (*p == ':') ++p;
        minutes = digits_value(p, end, 2);
        if (minutes < 0 || minutes > 59) return false;
        p += 2;
      }
      // A local time ahead of UTC is that much later than the same UTC time.
      time -= sign * (hours * 3600.0 + minutes * 60.0);
    }
  }
  if (p != end) return false;
  *seconds = days_from_epoch(year, month, day) * 86400.0 + time;
  return true;
}

bool split_line(const char* begin, const char* end, char separator, bool trim,
                std::vector<CsvText>& out) {
  std::vector<Field> fields;
  std::size_t open = 0;
  out.clear();
  if (!split_fields(begin, end, separator, fields, open)) return false;
  for (Field field : fields) {
    if (trim && !field.quoted) {
      while (field.begin < field.end && is_blank(*field.begin)) ++field.begin;
      while (field.end > field.begin && is_blank(field.end[-1])) --field.end;
    }
    out.push_back(text_of(field));
  }
  return true;
}

const char* reason_text(CsvReason reason) {
  switch (reason) {
    case CsvReason::field_count: return "wrong number of fields";
    case CsvReason::not_a_number: return "not a number";
    case CsvReason::blank_inside: return "a blank inside a number";
    case CsvReason::unclosed_quote: return "a quote not closed on its line";
    case CsvReason::nul_byte: return "a NUL byte";
    case CsvReason::invalid_utf8: return "invalid UTF-8";
    case CsvReason::not_a_time: return "not a time";
  }
  return "";
}

FieldKind read_number(const char* begin, const char* end,
                      NumberConverter convert, double* value) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
  if (begin == end) return FieldKind::missing;
  for (const char* p = begin; p < end; ++p) {
    if (!is_blank(*p)) continue;
    // read.csv() drops the blanks: say so where that leaves a number ("1 2"),
    // not where it leaves none (a date and a time).
    std::string joined;
    for (const char* q = begin; q < end; ++q) {
      if (!is_blank(*q)) joined.push_back(*q);
    }
    double ignored;
    return read_number(joined.data(), joined.data() + joined.size(), convert,
                       &ignored) == FieldKind::number
               ? FieldKind::blank_inside
               : FieldKind::not_a_number;
  }
  const std::size_t length = static_cast<std::size_t>(end - begin);
  // R reads a leading "NA" as missing, and then nothing may follow it.
  if (length >= 2 && begin[0] == 'N' && begin[1] == 'A') {
    return length == 2 ? FieldKind::missing : FieldKind::not_a_number;
  }
  if (number_end(begin, end) != end) return FieldKind::not_a_number;
  // The converter needs the text alone, ended by a NUL.
  thread_local std::string text;
  text.assign(begin, length);
  char* stop = nullptr;
  const double number = convert(text.c_str(), &stop);
  // A converter that reads less than the grammar took makes no number,
  // rather than a wrong one.
  if (stop != text.c_str() + length) return FieldKind::not_a_number;
  *value = number;
  return FieldKind::number;
}

CsvRows tokenize_csv(const char* begin, const char* end,
                     const CsvLayout& layout, std::size_t first_line) {
  CsvRows out;
  std::vector<Field> fields;
  std::vector<double> row(layout.selected.size());
  std::size_t line = first_line;
  for (const char* p = begin; p < end; ++line) {
    const char* newline = static_cast<const char*>(
        std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = newline == nullptr ? end : newline;
    const char* next = newline == nullptr ? end : newline + 1;
    if (stop > p && stop[-1] == '\r') --stop;
    const char* first = p;
    p = next;
    auto refuse = [&](std::size_t column, CsvReason reason,
                      std::size_t found = 0) {
      out.problems.push_back({line, column, reason, found});
    };
    const char* text = first;
    while (text < stop && is_blank(*text)) ++text;
    if (text == stop) continue;
    const std::size_t length = static_cast<std::size_t>(stop - first);
    if (std::memchr(first, '\0', length) != nullptr) {
      refuse(0, CsvReason::nul_byte);
      continue;
    }
    if (!valid_utf8(reinterpret_cast<const unsigned char*>(first),
                    reinterpret_cast<const unsigned char*>(stop))) {
      refuse(0, CsvReason::invalid_utf8);
      continue;
    }
    std::size_t open = 0;
    if (!split_fields(first, stop, layout.separator, fields, open)) {
      refuse(open + 1, CsvReason::unclosed_quote);
      continue;
    }
    if (fields.size() != layout.fields) {
      refuse(0, CsvReason::field_count, fields.size());
      continue;
    }
    bool good = true;
    for (std::size_t j = 0; j < layout.selected.size() && good; ++j) {
      const std::size_t at = layout.selected[j];
      const Field& field = fields[at];
      FieldKind kind = FieldKind::not_a_number;
      // A stamp is tried first: on a number it fails at its fifth character.
      if (field.clean && j == layout.time &&
          read_timestamp(field.begin, field.end, &row[j])) {
        kind = FieldKind::number;
      } else if (field.clean) {
        kind = read_number(field.begin, field.end, layout.convert, &row[j]);
      }
      if (kind == FieldKind::missing) row[j] = layout.missing;
      if (j == layout.time && kind != FieldKind::number &&
          kind != FieldKind::missing) {
        refuse(at + 1, CsvReason::not_a_time);
        good = false;
      }
      if (good && (kind == FieldKind::not_a_number ||
                   kind == FieldKind::blank_inside)) {
        refuse(at + 1, kind == FieldKind::blank_inside
                           ? CsvReason::blank_inside
                           : CsvReason::not_a_number);
        good = false;
      }
    }
    if (!good) continue;
    out.values.insert(out.values.end(), row.begin(), row.end());
    for (std::size_t at : layout.text) out.texts.push_back(text_of(fields[at]));
    out.lines.push_back(line);
  }
  return out;
}

}  // namespace kelpvane
