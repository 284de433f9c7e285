// The program's pictures as listed in pictures.list: each render (PNG or
// ICO) beside the resources, the SVG source it is drawn from, its size and
// the colour the source's currentColor stands for. Shared by the drawer and
// the test that the committed renders are what the sources give.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <vector>

struct SvgPicture {
    QString source;  // relative to the gui folder; empty: painted by the drawer's code
    QString render;  // relative to the gui folder
    QSize size;
    QString colour;  // stands for currentColor; empty: the source's own colours
};

// Reads GUI_DIR/res/draw/pictures.list. 0 on success, -1 when the file
// cannot be read, -2 on a malformed line (its number in *badLine).
int ReadPictureList(const QString& guiDir, std::vector<SvgPicture>* out, int* badLine = nullptr);

// The picture drawn from its source at its size; a null image when the
// source is missing or not valid SVG.
QImage RenderSvgPicture(const QString& guiDir, const SvgPicture& picture);

// A committed render read back: a PNG, or the one PNG image of an icon file.
QImage ReadRender(const QString& path);

// An icon file holding image as its one PNG image.
QByteArray IcoBytes(const QImage& image);
