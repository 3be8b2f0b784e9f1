// SPDX-License-Identifier: MIT
// Every text that Ku98 sends to the console, as the Shift-JIS (CP932) bytes
// that the PC-98 console receives. Each literal carries its decoded text in
// the comment above it. The messages of a fatal end carry no line end; each
// also says what it means and what to do, in the "means:" and "do:" lines
// that the manual page's DIAGNOSTICS section is made from.
#pragma once

namespace ku98::text {

// "Ｋｕ９８ 16/8color Graphic Loader/Saver\r\n"
inline constexpr char banner_line_1[] = "\x82j\x82\x95\x82X\x82W 16/8color Graphic Loader/Saver\x0D\x0A";

// "\t\t\t      Ver 0.56\r\n"
inline constexpr char banner_line_2[] = "\x09\x09\x09      Ver 0.56\x0D\x0A";

// usage_text: the usage lines, each ended by CR LF except line 10, a lone LF:
//    1 "使い方： Ku98 [オプション] ファイル名[.Ku]  [.Ku]は省略可"
//    2 "                  ロード時のみ、ファイル名にワイルドカード使用可能"
//    3 "オプション（[]内は省略可）"
//    4 "     省略           ロード"
//    5 "      /l[x,y]       表示位置の指定付きロード（(x,y)から表示）"
//    6 "      /k            表示後、キー入力待ち"
//    7 "      /c            表示前に画面消去"
//    8 "      /b            裏画面に表示"
//    9 "      /r            ＲＧＢファイル作成"
//   10 (LF only)
//   11 "      /s[x,y,x',y'] 範囲指定付きセーブ(Default:アナログ１６色)"
//   12 "      /a            アナログ１６色でセーブ"
//   13 "      /d            デジタル８色でセーブ"
//   14 "      /8            アナログ８色でセーブ"
//   15 "      /2            ２００ラインでセーブ(Default:デジタル８色)"
//   16 "      /c[文字列]    セーブ時、コメントとして[文字列]を取り込む"
inline constexpr char usage_text[] = "\x8Eg\x82\xA2\x95\xFB\x81" "F Ku98 [\x83I\x83v\x83V\x83\x87\x83\x93] \x83t\x83@\x83" "C\x83\x8B\x96\xBC[.Ku]  [.Ku]\x82\xCD\x8F\xC8\x97\xAA\x89\xC2\x0D\x0A                  \x83\x8D\x81[\x83h\x8E\x9E\x82\xCC\x82\xDD\x81" "A\x83t\x83@\x83" "C\x83\x8B\x96\xBC\x82\xC9\x83\x8F\x83" "C\x83\x8B\x83h\x83J\x81[\x83h\x8Eg\x97p\x89\xC2\x94\x5C\x0D\x0A\x83I\x83v\x83V\x83\x87\x83\x93\x81i[]\x93\xE0\x82\xCD\x8F\xC8\x97\xAA\x89\xC2\x81j\x0D\x0A     \x8F\xC8\x97\xAA           \x83\x8D\x81[\x83h\x0D\x0A      /l[x,y]       \x95\x5C\x8E\xA6\x88\xCA\x92u\x82\xCC\x8Ew\x92\xE8\x95t\x82\xAB\x83\x8D\x81[\x83h\x81i(x,y)\x82\xA9\x82\xE7\x95\x5C\x8E\xA6\x81j\x0D\x0A      /k            \x95\x5C\x8E\xA6\x8C\xE3\x81" "A\x83L\x81[\x93\xFC\x97\xCD\x91\xD2\x82\xBF\x0D\x0A      /c            \x95\x5C\x8E\xA6\x91O\x82\xC9\x89\xE6\x96\xCA\x8F\xC1\x8B\x8E\x0D\x0A      /b            \x97\xA0\x89\xE6\x96\xCA\x82\xC9\x95\x5C\x8E\xA6\x0D\x0A      /r            \x82q\x82" "f\x82" "a\x83t\x83@\x83" "C\x83\x8B\x8D\xEC\x90\xAC\x0D\x0A\x0A      /s[x,y,x',y'] \x94\xCD\x88\xCD\x8Ew\x92\xE8\x95t\x82\xAB\x83Z\x81[\x83u(Default:\x83" "A\x83i\x83\x8D\x83O\x82P\x82U\x90" "F)\x0D\x0A      /a            \x83" "A\x83i\x83\x8D\x83O\x82P\x82U\x90" "F\x82\xC5\x83Z\x81[\x83u\x0D\x0A      /d            \x83" "f\x83W\x83^\x83\x8B\x82W\x90" "F\x82\xC5\x83Z\x81[\x83u\x0D\x0A      /8            \x83" "A\x83i\x83\x8D\x83O\x82W\x90" "F\x82\xC5\x83Z\x81[\x83u\x0D\x0A      /2            \x82Q\x82O\x82O\x83\x89\x83" "C\x83\x93\x82\xC5\x83Z\x81[\x83u(Default:\x83" "f\x83W\x83^\x83\x8B\x82W\x90" "F)\x0D\x0A      /c[\x95\xB6\x8E\x9A\x97\xF1]    \x83Z\x81[\x83u\x8E\x9E\x81" "A\x83R\x83\x81\x83\x93\x83g\x82\xC6\x82\xB5\x82\xC4[\x95\xB6\x8E\x9A\x97\xF1]\x82\xF0\x8E\xE6\x82\xE8\x8D\x9E\x82\xDE\x0D\x0A";

// "サイズ指定がおかしい"
// means: The area or the position on the command line is not on the screen, or a number in it is
//   not a number.
// do: Give /s x,y,x',y' with 0 <= x <= x' <= 639 and 0 <= y <= y' <= 399 and /l x,y in decimal
//   digits.
inline constexpr char msg_bad_size[] = "\x83T\x83" "C\x83Y\x8Ew\x92\xE8\x82\xAA\x82\xA8\x82\xA9\x82\xB5\x82\xA2";

// "メモリーが足りません"
// means: There is not enough free conventional memory for the run.
// do: Free memory: remove resident programs, or raise the limit with pc98 memory --free all.
inline constexpr char msg_no_memory[] = "\x83\x81\x83\x82\x83\x8A\x81[\x82\xAA\x91\xAB\x82\xE8\x82\xDC\x82\xB9\x82\xF1";

// "ファイルが見つかりません"
// means: No file matches the name (with .Ku added), or the picture of a palette export is not
//   there.
// do: Check the name and the folder; wildcards match only when loading.
inline constexpr char msg_file_not_found[] = "\x83t\x83@\x83" "C\x83\x8B\x82\xAA\x8C\xA9\x82\xC2\x82\xA9\x82\xE8\x82\xDC\x82\xB9\x82\xF1";

// "バッファが足りない"
// means: The picture needs more memory than the run has to decode it.
// do: Free conventional memory (pc98 memory --free all, or remove resident programs) and try again.
inline constexpr char msg_buffer_too_small[] = "\x83o\x83" "b\x83t\x83@\x82\xAA\x91\xAB\x82\xE8\x82\xC8\x82\xA2";

// "クーデータではない"
// means: The file is not a Ku picture: its first bytes are not those of the format.
// do: Check that the file is a Ku file; kuconv --info tells what its header says.
inline constexpr char msg_not_ku_data[] = "\x83N\x81[\x83" "f\x81[\x83^\x82\xC5\x82\xCD\x82\xC8\x82\xA2";

// "サポートされていない"
// means: The file is a Ku picture of a form this program does not show (such as a colour count
//   other than 16 or 256), or its data is damaged in a way that reads as one.
// do: Convert it with kuconv to see its header; nothing on the screen was changed.
inline constexpr char msg_not_supported[] = "\x83T\x83|\x81[\x83g\x82\xB3\x82\xEA\x82\xC4\x82\xA2\x82\xC8\x82\xA2";

// "データが途中で切れている"
// means: The file ends before its picture does: it is cut short or damaged.
// do: Copy the file again from its source; kuconv names the byte at which it ends.
inline constexpr char msg_data_cut_short[] = "\x83" "f\x81[\x83^\x82\xAA\x93r\x92\x86\x82\xC5\x90\xD8\x82\xEA\x82\xC4\x82\xA2\x82\xE9";

// "ディスク関係のエラー"
// means: The file was found but could not be read.
// do: Check that the file can be read (its permissions, the disk) and try again.
inline constexpr char msg_disk_error[] = "\x83" "f\x83" "B\x83X\x83N\x8A\xD6\x8CW\x82\xCC\x83G\x83\x89\x81[";

// "ファイルが作れません"
// means: The file to write cannot be made: the folder does not exist or cannot be written, the
//   name holds a wildcard, or the name is not a regular file.
// do: Save to a folder you can write in, under a plain name; nothing was written.
inline constexpr char msg_cannot_create[] = "\x83t\x83@\x83" "C\x83\x8B\x82\xAA\x8D\xEC\x82\xEA\x82\xDC\x82\xB9\x82\xF1";

// "ファイルに書き込めません。\r\n"
// means: Writing the file failed part-way, as when the disk is full.
// do: Make room on the disk and save again; the old file, if there was one, is kept whole.
inline constexpr char msg_cannot_write[] = "\x83t\x83@\x83" "C\x83\x8B\x82\xC9\x8F\x91\x82\xAB\x8D\x9E\x82\xDF\x82\xDC\x82\xB9\x82\xF1\x81" "B\x0D\x0A";

// "\r\nＥＳＣキーが押されましたので、中止します。"
// means: ESC was held down during a save, so the save stopped.
// do: Save again without holding ESC; the old file, if there was one, is kept whole.
inline constexpr char msg_esc_abort[] = "\x0D\x0A\x82" "d\x82r\x82" "b\x83L\x81[\x82\xAA\x89\x9F\x82\xB3\x82\xEA\x82\xDC\x82\xB5\x82\xBD\x82\xCC\x82\xC5\x81" "A\x92\x86\x8E~\x82\xB5\x82\xDC\x82\xB7\x81" "B";

// "ファイル名が長すぎる"
// means: A name is too long for the program: a folder of more than 4,095 bytes or a name of more
//   than 255.
// do: Use a shorter name or work from a folder nearer the file.
inline constexpr char msg_name_too_long[] = "\x83t\x83@\x83" "C\x83\x8B\x96\xBC\x82\xAA\x92\xB7\x82\xB7\x82\xAC\x82\xE9";

// "セーブモード："
inline constexpr char report_save_mode[] = "\x83Z\x81[\x83u\x83\x82\x81[\x83h\x81" "F";

// "２００"
inline constexpr char report_200[] = "\x82Q\x82O\x82O";

// "４００"
inline constexpr char report_400[] = "\x82S\x82O\x82O";

// "ライン"
inline constexpr char report_lines[] = "\x83\x89\x83" "C\x83\x93";

// "デジタル"
inline constexpr char report_digital[] = "\x83" "f\x83W\x83^\x83\x8B";

// "アナログ"
inline constexpr char report_analog[] = "\x83" "A\x83i\x83\x8D\x83O";

// "１６色\r\n"
inline constexpr char report_16_colours[] = "\x82P\x82U\x90" "F\x0D\x0A";

// "８色\r\n"
inline constexpr char report_8_colours[] = "\x82W\x90" "F\x0D\x0A";

// "開始位置 Ｘ : %d Ｙ : %d　"
inline constexpr char report_origin_format[] = "\x8AJ\x8En\x88\xCA\x92u \x82w : %d \x82x : %d\x81@";

// "幅 Ｘ : %d Ｙ : %d\r\n"
inline constexpr char report_size_format[] = "\x95\x9D \x82w : %d \x82x : %d\x0D\x0A";

// "セーブファイル名 ＝ %s.Ku\r\n"
inline constexpr char report_file_format[] = "\x83Z\x81[\x83u\x83t\x83@\x83" "C\x83\x8B\x96\xBC \x81\x81 %s.Ku\x0D\x0A";

// "デジタル８色デフォルトパレット\r\n"
inline constexpr char palette_digital_default[] = "\x83" "f\x83W\x83^\x83\x8B\x82W\x90" "F\x83" "f\x83t\x83H\x83\x8B\x83g\x83p\x83\x8C\x83" "b\x83g\x0D\x0A";

// "常駐パレット\r\n"
inline constexpr char palette_resident[] = "\x8F\xED\x92\x93\x83p\x83\x8C\x83" "b\x83g\x0D\x0A";

// "アナログデフォルトパレット\r\n"
inline constexpr char palette_analog_default[] = "\x83" "A\x83i\x83\x8D\x83O\x83" "f\x83t\x83H\x83\x8B\x83g\x83p\x83\x8C\x83" "b\x83g\x0D\x0A";

// "ロードパレットファイル名 ＝ %s\r\n"
inline constexpr char palette_file_format[] = "\x83\x8D\x81[\x83h\x83p\x83\x8C\x83" "b\x83g\x83t\x83@\x83" "C\x83\x8B\x96\xBC \x81\x81 %s\x0D\x0A";

}  // namespace ku98::text
