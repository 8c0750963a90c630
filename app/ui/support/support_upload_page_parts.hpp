#pragma once

// The support page's widgets as its two sources share them: the page's
// build and texts (support_upload_page.cpp) and its drawing of each state
// (support_upload_page_views.cpp). Private to those two files.

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <optional>
#include <string_view>
#include <vector>

#include "app/ui/support/support_upload_model.hpp"
#include "app/ui/support/support_upload_page.hpp"

namespace qb::app {

inline QString supportQs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

struct SupportUploadPage::Parts {
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  // The four views in one column, only the current one shown, so that the
  // column is as tall as that view.
  QWidget* views = nullptr;
  // The form.
  QWidget* form = nullptr;
  std::vector<QLabel*> paragraphs;
  QPushButton* privacy = nullptr;
  QLabel* formHeading = nullptr;
  QWidget* checking = nullptr;
  QLabel* checkingText = nullptr;
  QVBoxLayout* formRows = nullptr;
  QLabel* noteLabel = nullptr;
  QPlainTextEdit* note = nullptr;
  QLabel* noteCounter = nullptr;
  QCheckBox* consent = nullptr;
  QLabel* failure = nullptr;
  QPushButton* send = nullptr;
  QPushButton* retry = nullptr;
  QPushButton* close = nullptr;
  // The progress.
  QWidget* progress = nullptr;
  QVBoxLayout* steps = nullptr;
  QProgressBar* bar = nullptr;
  // The rows are made again only for a new step; progress updates change
  // the uploading row's text.
  std::optional<SupportPhase> shownStep;
  QLabel* uploadingText = nullptr;
  QPushButton* cancel = nullptr;
  // The sent view.
  QWidget* sent = nullptr;
  QLabel* sentMark = nullptr;
  QLabel* sentText = nullptr;
  QPushButton* copy = nullptr;
  QPushButton* done = nullptr;
  // The unsent view.
  QWidget* unsent = nullptr;
  QLabel* unsentTitle = nullptr;
  QLabel* unsentBody = nullptr;
  QLabel* unsentNote = nullptr;
  QLabel* unsentHeading = nullptr;
  QVBoxLayout* unsentRows = nullptr;
  QPushButton* sendPending = nullptr;
  QPushButton* discard = nullptr;
  // What the row lists were last built from.
  std::vector<SupportSourceRow> shownFormRows;
  std::vector<SupportSourceRow> shownUnsentRows;
  std::optional<SupportView> shownView;
};

}  // namespace qb::app
