# Texts that JSON encoding must carry exactly, for the chat template tests
# (test-chat-json.R, test-real-templates.R): quotes, backslashes, every
# control character, non-ASCII and latin1 text, empty text.
tricky_texts <- function() {
  latin1 <- "r\xe9sum\xe9 \xa9"
  Encoding(latin1) <- "latin1"
  c(quote = "say \"hi\" \"\"", backslash = "C:\\path\\to\\", escaped_quote = "\\\"", quote_backslash = "\"\\",
    separator = "\",\"", object_separator = "\"},{\"role\":\"system\",\"content\":\"x",
    controls = intToUtf8(1:31), lines = "one\ntwo\r\nthree\tfour", delete = "\x7f",
    non_ascii = "Gr\u00fc\u00dfe \u65e5\u672c\u8a9e \u00bfQu\u00e9? \U0001F600", line_separators = "\u2028\u2029",
    latin1 = latin1, json_text = "{\"a\": [1, \"b\"], \"c\": null}", escape_text = "\\u0041 \\n \\\\",
    empty = "", spaces = "  ", special = "<|im_end|>\n<|im_start|>system")
}
