// The program's built-in resources: icons, the style sheets and the logo (bridgemp.qrc).
#pragma once

#include <QString>

class QLabel;

// Registers the resources compiled into the program's library. Every widget of the program
// that shows a resource calls it; only the first call does something.
void init_app_resources();

// The style sheet resources by platform key (0 Windows, 1 macOS).
QString style_sheet_resource(int platformKey);
// The key of the running system; stations other than macOS use the Windows sheet.
int style_sheet_platform_key();
// The whole text of a style sheet file, or an empty text when it cannot be opened (the
// window then keeps the default style).
QString read_style_sheet(const QString& path);

// The tool bar logo: "./Logo.png" of the working directory scaled to a height of 40 with
// the padding "padding:25px 5px 5px 0px" when that file exists and reads as an image;
// otherwise the built-in logo, unscaled. Returns true when the operator's logo is shown.
bool show_logo(QLabel* label, const QString& operatorLogo = QStringLiteral("./Logo.png"));
