import { keepPreviousData, useMutation, useQuery } from "@tanstack/react-query";
import { exportReportCsv, fetchReport, listReports, type ExportReportArgs } from "../ipc/commands";
import type { CommandError, DateRange, ReportDef, ReportPage } from "../ipc/schemas";
import { queryKeys } from "./keys";

export function useReportCatalog() {
  return useQuery<ReportDef[], CommandError>({
    queryKey: queryKeys.reportCatalog,
    queryFn: listReports,
    staleTime: Infinity,
  });
}

export function useReportPage(siteId: string | undefined, reportId: string | undefined, range: DateRange, page: number) {
  return useQuery<ReportPage, CommandError>({
    queryKey: queryKeys.reportPage(siteId, reportId, range, page),
    queryFn: () => fetchReport({ siteId: siteId!, reportId: reportId!, range, page }),
    enabled: Boolean(siteId && reportId),
    retry: 1,
    // The previous page stays on screen while the next one loads.
    placeholderData: keepPreviousData,
  });
}

export function useExportReport() {
  return useMutation({ mutationFn: (args: ExportReportArgs) => exportReportCsv(args) });
}
